// What the program remembers for its user between runs: the folders the file
// choosers last opened in and the main window's place on the screen. Kept in
// one small text file, $XDG_CONFIG_HOME/nerivo-manager/settings.conf, one
// "key=value" a line. A file that cannot be read or does not parse is moved
// aside (settings.conf.bad) and the program starts from nothing; the reason
// comes back as one line for the log.
#pragma once

#include <optional>
#include <string>

namespace nerivo {

// The main window's place: its outer position and size, and whether it was
// maximised.
struct WindowPlace {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool maximized = false;

  bool operator==(const WindowPlace&) const = default;
};

class UserConfig {
 public:
  // The folder the file lives in; an empty folder keeps nothing.
  explicit UserConfig(std::string folder = {});

  // Reads the file. Returns empty when all went well or there is no file
  // yet, else the line to log (the file is then set aside and every value
  // starts empty).
  std::string Load();
  // Writes the file (through a temporary file, so a crash leaves the old one
  // whole). Returns empty or the reason it could not be written. Writes only
  // when something changed since the last Load or Save.
  std::string Save();

  const std::string& Folder() const { return folder; }
  std::string FilePath() const;

  const std::string& ImageFolder() const { return imageFolder; }
  const std::string& FirmwareFolder() const { return firmwareFolder; }
  const std::optional<WindowPlace>& Window() const { return window; }
  // Whether the port grid marks the ports the run history finds worn.
  bool MarkWornPorts() const { return markWornPorts; }

  // Each setter takes the folder of a chosen file (see FolderOf) or a folder.
  void SetImageFolder(const std::string& value);
  void SetFirmwareFolder(const std::string& value);
  void SetWindow(const WindowPlace& place);
  void SetMarkWornPorts(bool mark);

 private:
  std::string folder;
  std::string imageFolder;
  std::string firmwareFolder;
  std::optional<WindowPlace> window;
  bool markWornPorts = false;
  bool changed = false;
};

// The folder part of a file's path ("/a/b/c.img" -> "/a/b", "/c.img" -> "/");
// empty for a bare name.
std::string FolderOf(const std::string& path);

// $XDG_CONFIG_HOME/nerivo-manager, by default ~/.config/nerivo-manager.
std::string DefaultConfigFolder();

}  // namespace nerivo
