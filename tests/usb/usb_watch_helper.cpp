// A program for the duplicator-sim tests: counts the attached devices of
// vendor 0x2852 through libusb until it has seen the counts given on its
// command line in that order, printing "count N" for each. Exit code 0 when
// all were seen, 3 when libusb cannot start.
#include <libusb.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  libusb_context* context = nullptr;
  if (libusb_init(&context) != LIBUSB_SUCCESS) return 3;
  for (int next = 1; next < argc;) {
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(context, &list);
    int count = 0;
    for (ssize_t i = 0; i < n; ++i) {
      libusb_device_descriptor descriptor{};
      if (libusb_get_device_descriptor(list[i], &descriptor) == 0 && descriptor.idVendor == 0x2852) ++count;
    }
    if (n >= 0) libusb_free_device_list(list, 1);
    if (count == std::atoi(argv[next])) {
      std::printf("count %d\n", count);
      std::fflush(stdout);
      ++next;
    } else {
      usleep(10000);
    }
  }
  libusb_exit(context);
  return 0;
}
