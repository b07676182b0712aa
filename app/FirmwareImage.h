// The firmware file the operator chose, read whole into memory once: what
// is sent is exactly what was read and digested, whatever happens to the
// file on disk afterwards.
#pragma once

#include <wx/string.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "app/FirmwareText.h"

namespace nerivo {

class FirmwareImage {
 public:
  // The path as chosen; nothing is read yet.
  void Choose(const wxString& path) { path_ = path; }
  // Reads the chosen file whole on a thread of its own, so that a slow disk
  // or a large file never holds up the window (FirmwareFile says how far
  // it came, once Loaded).
  void StartLoading();
  // True while the reading started last has not been taken in.
  bool Reading() const { return reading_ != nullptr; }
  // True once that reading has ended: File() holds its result from then on.
  bool TakeLoaded();
  const wxString& Path() const { return path_; }
  const FirmwareFile& File() const { return file_; }
  // The chosen file's own name, for the operator's texts.
  std::string FileName() const;
  // The path as narrow text for the debug log: the locale's bytes, or UTF-8
  // where the locale cannot spell it, so that the log never loses the path.
  std::string LogPath() const;

  // The bytes read, as a stream from their start for the data pump.
  void StartSending();
  // Null unless sending.
  std::FILE* Stream() const { return stream_.get(); }
  void StopSending() { stream_.reset(); }
  // Forgets the bytes read, and a reading still under way (and stops sending).
  void Forget();

 private:
  struct Loading;
  wxString path_;
  FirmwareFile file_;
  std::shared_ptr<Loading> reading_;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> stream_{nullptr, std::fclose};
};

}  // namespace nerivo
