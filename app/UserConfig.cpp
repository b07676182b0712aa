/*
 * Reads and writes the user's settings file of key=value lines. Load first clears every value,
 * refuses anything but a regular file of at most 64 KiB, then takes the lines in turn; the first
 * bad line ends reading, every value is cleared again and the file is renamed with a .bad ending.
 * The setters store only acceptable values and raise a changed flag that Save depends on: Save
 * writes nothing until something changed, then makes the folder chain, writes a fresh temporary
 * file, syncs it and renames it over the old one.
 */
#include "app/UserConfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "app/UserFolders.h"

namespace nerivo {

namespace {

constexpr const char* kFileName = "settings.conf";
constexpr const char* kHeader = "# Nerivo Manager: what it remembers between runs";
// A file of this size is none of ours.
constexpr std::streamoff kMostBytes = 64 * 1024;
// The largest size, and the farthest position either way, of a window place.
constexpr int kFarthest = 100000;

// The whole text must be one decimal int: "12" and "-5" pass; "12px", " 12", an empty text and a
// number beyond int's range fail.
bool ReadInt(const std::string& text, int& value) {
  const char* end = text.data() + text.size();
  const auto [rest, error] = std::from_chars(text.data(), end, value);
  return error == std::errc() && rest == end && !text.empty();
}

// "x,y,width,height,maximized" with a sane size.
std::optional<WindowPlace> ParsePlace(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream stream(text);
  std::string part;
  while (std::getline(stream, part, ',')) parts.push_back(part);
  if (parts.size() != 5) return std::nullopt;
  WindowPlace place;
  int maximized = 0;
  if (!ReadInt(parts[0], place.x) || !ReadInt(parts[1], place.y) || !ReadInt(parts[2], place.width) ||
      !ReadInt(parts[3], place.height) || !ReadInt(parts[4], maximized)) {
    return std::nullopt;
  }
  // Width and height must each lie within 1 to 100,000.
  if (place.width <= 0 || place.height <= 0 || place.width > kFarthest || place.height > kFarthest) return std::nullopt;
  if (maximized != 0 && maximized != 1) return std::nullopt;
  place.maximized = maximized == 1;
  // A position far off every screen is only brought within reach: the
  // window is placed with it, and sums of it and the size must not overflow.
  place.x = std::clamp(place.x, -kFarthest, kFarthest);
  place.y = std::clamp(place.y, -kFarthest, kFarthest);
  return place;
}

// An absolute path without control characters.
bool UsableFolder(const std::string& text) {
  // Worked: "/data/img" passes; "data/img", an empty text, or one holding a tab or newline fails,
  // the newline because each value must stay on its own line of the file.
  if (text.empty() || text[0] != '/') return false;
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::string Errno(int error) { return std::strerror(error); }

}  // namespace

UserConfig::UserConfig(std::string folderPath) : folder(std::move(folderPath)) {}

// With no folder there is no path, and Load and Save do nothing.
std::string UserConfig::FilePath() const { return folder.empty() ? std::string() : folder + "/" + kFileName; }

std::string UserConfig::Load() {
  // Every value starts at its default, so a key absent from the file does not keep a value from
  // before.
  imageFolder.clear();
  firmwareFolder.clear();
  window.reset();
  markWornPorts = false;
  changed = false;
  if (folder.empty()) return {};
  const std::string path = FilePath();

  std::string problem;
  struct stat info {};
  // A file that does not exist is no problem and leaves the defaults; any other stat failure, a
  // file that is not regular, or one over kMostBytes is set aside like a bad one.
  if (stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return {};
    problem = "cannot be read (" + Errno(errno) + ")";
  } else if (!S_ISREG(info.st_mode)) {
    problem = "is not a file";
  } else if (info.st_size > kMostBytes) {
    problem = "is too large";
  }

  std::ifstream in;
  if (problem.empty()) {
    in.open(path, std::ios::binary);
    if (!in) problem = "cannot be read (" + Errno(errno) + ")";
  }
  std::string line;
  int number = 0;
  // Reading stops at the first problem, so the lines after it are never looked at.
  while (problem.empty() && std::getline(in, line)) {
    ++number;
    // A carriage return before the newline is dropped, so a file saved with CRLF endings still
    // parses.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const std::size_t equals = line.find('=');
    // A line without '=' gets an empty key, matches no known key and so is a parse problem; an
    // unknown key is one too.
    const std::string key = equals == std::string::npos ? std::string() : line.substr(0, equals);
    const std::string value = equals == std::string::npos ? std::string() : line.substr(equals + 1);
    bool good = false;
    if (key == "image-folder") {
      good = UsableFolder(value);
      if (good) imageFolder = value;
    } else if (key == "firmware-folder") {
      good = UsableFolder(value);
      if (good) firmwareFolder = value;
    } else if (key == "mark-worn-ports") {
      good = value == "0" || value == "1";
      markWornPorts = value == "1";
    } else if (key == "window") {
      window = ParsePlace(value);
      good = window.has_value();
    }
    if (!good) problem = "does not parse at line " + std::to_string(number);
  }
  // bad() means a read failed, not merely that the end was reached.
  if (problem.empty() && in.bad()) problem = "cannot be read to its end";
  if (problem.empty()) return {};

  // Values taken from lines before the bad one are dropped as well, so the program starts wholly
  // afresh as the log line says.
  imageFolder.clear();
  firmwareFolder.clear();
  window.reset();
  markWornPorts = false;
  in.close();
  const std::string aside = path + ".bad";
  std::string result = "Settings file " + path + " " + problem;
  // A settings.conf.bad left from before is replaced by this rename.
  if (std::rename(path.c_str(), aside.c_str()) == 0) {
    result += "; moved aside to " + aside + ", starting afresh";
  } else {
    result += "; could not move it aside (" + Errno(errno) + "), starting afresh";
  }
  return result;
}

std::string UserConfig::Save() {
  // Nothing is written unless a setter changed a value since the last Load or Save.
  if (folder.empty() || !changed) return {};
  // The folder and the ones above it, private to the user as XDG asks.
  for (std::size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
    const std::string part = folder.substr(0, slash);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      return "Settings not saved: cannot make " + part + " (" + Errno(errno) + ")";
    }
    if (slash == std::string::npos) break;
  }
  const std::string path = FilePath();
  const std::string temporary = path + ".new";
  // Only values that are set are written; a key left out reads back as its default.
  std::string text = std::string(kHeader) + "\n";
  if (!imageFolder.empty()) text += "image-folder=" + imageFolder + "\n";
  if (!firmwareFolder.empty()) text += "firmware-folder=" + firmwareFolder + "\n";
  if (markWornPorts) text += "mark-worn-ports=1\n";
  if (window) {
    text += "window=" + std::to_string(window->x) + "," + std::to_string(window->y) + "," +
            std::to_string(window->width) + "," + std::to_string(window->height) + "," +
            (window->maximized ? "1" : "0") + "\n";
  }
  // Made anew: whatever sits at the temporary name (a file left by a crash,
  // a link planted there) is taken away, never written through, and the
  // file is created only where nothing exists.
  unlink(temporary.c_str());
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return "Settings not saved: cannot write " + temporary + " (" + Errno(errno) + ")";
  int error = 0;
  // A short write goes on from where it stopped, an interrupted one is retried, and a write of 0
  // bytes counts as EIO.
  for (std::size_t written = 0; written < text.size();) {
    const ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  // The data is synced before the rename, so the file's name is not moved onto a file whose
  // content is still only in memory.
  if (error == 0 && fsync(fd) != 0) error = errno;
  // A close error counts only when nothing failed before, so the first error is the one reported.
  if (close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    unlink(temporary.c_str());
    return "Settings not saved: writing " + temporary + " failed (" + Errno(error) + ")";
  }
  // The rename swaps the new file in in one step: the name holds either the old file or the new
  // one, never part of one.
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    error = errno;
    unlink(temporary.c_str());
    return "Settings not saved: cannot replace " + path + " (" + Errno(error) + ")";
  }
  // Cleared only after the rename, so a failed Save leaves the values marked for the next try.
  changed = false;
  return {};
}

void UserConfig::SetImageFolder(const std::string& value) {
  // An unusable folder is ignored, and setting the value already held marks no change.
  if (!UsableFolder(value) || value == imageFolder) return;
  imageFolder = value;
  changed = true;
}

void UserConfig::SetFirmwareFolder(const std::string& value) {
  if (!UsableFolder(value) || value == firmwareFolder) return;
  firmwareFolder = value;
  changed = true;
}

void UserConfig::SetWindow(const WindowPlace& place) {
  // A place without a size, or the one already held, changes nothing.
  if (place.width <= 0 || place.height <= 0 || (window && *window == place)) return;
  window = place;
  changed = true;
}

void UserConfig::SetMarkWornPorts(bool mark) {
  if (mark == markWornPorts) return;
  markWornPorts = mark;
  changed = true;
}

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string DefaultConfigFolder() {
  const std::string base = XdgFolder("XDG_CONFIG_HOME", ".config");
  // Empty when no config home is known, so a UserConfig made with it keeps nothing.
  return base.empty() ? base : base + "/nerivo-manager";
}

}  // namespace nerivo
