// What the program remembers between runs: written, read back, and a damaged
// or unreadable file set aside instead of stopping the program.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "app/UserConfig.h"

namespace nerivo {
namespace {

namespace fs = std::filesystem;

// Each test gets its own empty temporary root, and the config folder sits two levels below it, so
// the first Save has to create the missing parent folders itself.
class UserConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array rather than a
    // string literal.
    char pattern[] = "/tmp/nerivo-config-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root = pattern;
    folder = root + "/config/nerivo-manager";
  }
  void TearDown() override {
    std::error_code ignored;
    // Errors go into the error_code so that teardown never throws, even when the tree is already
    // gone.
    fs::permissions(root, fs::perms::owner_all, ignored);
    fs::remove_all(root, ignored);
  }
  // The file is written in binary mode with the whole std::string, so the embedded NUL bytes and
  // carriage returns in the damaged cases reach the disk unchanged.
  void WriteFile(const std::string& text) {
    fs::create_directories(folder);
    std::ofstream(folder + "/settings.conf", std::ios::binary) << text;
  }
  std::string root;
  std::string folder;
};

TEST_F(UserConfigTest, WrittenAndReadBack) {
  UserConfig config(folder);
  EXPECT_EQ(config.Load(), "");  // no file yet: nothing to say
  EXPECT_EQ(config.ImageFolder(), "");
  EXPECT_FALSE(config.Window().has_value());

  // This value holds non-ASCII letters and spaces, and the next one contains '='; both must come
  // back whole.
  config.SetImageFolder("/srv/images/Läufe mit Leerzeichen");
  config.SetFirmwareFolder("/home/op/firmware=v2");
  config.SetWindow({-20, 35, 1366, 740, true});
  EXPECT_FALSE(config.MarkWornPorts());
  config.SetMarkWornPorts(true);
  EXPECT_EQ(config.Save(), "");  // the folders above it are made
  // Save creates the config folder with mode 0700, readable only by its owner.
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);

  UserConfig again(folder);
  EXPECT_EQ(again.Load(), "");
  EXPECT_EQ(again.ImageFolder(), "/srv/images/Läufe mit Leerzeichen");
  EXPECT_EQ(again.FirmwareFolder(), "/home/op/firmware=v2");
  ASSERT_TRUE(again.Window().has_value());
  EXPECT_EQ(*again.Window(), (WindowPlace{-20, 35, 1366, 740, true}));
  EXPECT_TRUE(again.MarkWornPorts());

  // A change is written over the old file; nothing of the old is lost.
  again.SetImageFolder("/media/op/stick");
  EXPECT_EQ(again.Save(), "");
  UserConfig third(folder);
  EXPECT_EQ(third.Load(), "");
  EXPECT_EQ(third.ImageFolder(), "/media/op/stick");
  EXPECT_EQ(third.FirmwareFolder(), "/home/op/firmware=v2");
  EXPECT_TRUE(third.MarkWornPorts());
  third.SetMarkWornPorts(false);
  EXPECT_EQ(third.Save(), "");
  UserConfig fourth(folder);
  EXPECT_EQ(fourth.Load(), "");
  EXPECT_FALSE(fourth.MarkWornPorts());
  // After a successful save, no temporary file is left beside the settings.
  EXPECT_FALSE(fs::exists(folder + "/settings.conf.new"));
}

// A position far off the screens is brought within reach when read: placing
// the window with it must not overflow. The rest of the file is kept.
TEST_F(UserConfigTest, FarPositionsAreBoundedWhenRead) {
  // Positions are clamped to ±100000: the first two rows are pulled in to the bound, and the third
  // row shows that 99999, -100000 and a size of 100000 pass unchanged.
  const struct {
    const char* line;
    WindowPlace place;
  } cases[] = {
      {"window=2147483647,-2147483648,800,600,0", {100000, -100000, 800, 600, false}},
      {"window=-2147483000,2147483000,1366,740,1", {-100000, 100000, 1366, 740, true}},
      {"window=99999,-100000,100000,100000,0", {99999, -100000, 100000, 100000, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // A valid line comes before the clamped one, to show that clamping does not discard it.
    WriteFile(std::string("image-folder=/srv/images\n") + c.line + "\n");
    UserConfig config(folder);
    EXPECT_EQ(config.Load(), "");
    EXPECT_EQ(config.ImageFolder(), "/srv/images");
    ASSERT_TRUE(config.Window().has_value());
    EXPECT_EQ(*config.Window(), c.place);
  }
}

// Whatever sits at the temporary file's name is replaced, never written
// through: a link planted there leaves its target as it was.
TEST_F(UserConfigTest, SavingNeverFollowsALinkAtItsTemporaryName) {
  fs::create_directories(folder);
  const std::string target = root + "/victim";
  std::ofstream(target) << "precious\n";
  // Two passes are made: a link to an existing file, and a dangling link whose target must not be
  // created.
  for (const std::string& planted : {target, root + "/missing"}) {
    SCOPED_TRACE(planted);
    // create_symlink fails if the name is already taken, so any leftover entry is cleared first.
    fs::remove(folder + "/settings.conf.new");
    fs::create_symlink(planted, folder + "/settings.conf.new");
    UserConfig config(folder);
    // The two planted paths differ in length, so each pass saves a different folder and the
    // read-back proves that this pass's save landed.
    config.SetImageFolder("/srv/images/" + std::to_string(planted.size()));
    EXPECT_EQ(config.Save(), "");
    std::ifstream in(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious\n");
    EXPECT_FALSE(fs::exists(root + "/missing"));
    EXPECT_FALSE(fs::is_symlink(folder + "/settings.conf"));
    // symlink_status is used so that a dangling link still counts as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder + "/settings.conf.new")));
    UserConfig again(folder);
    EXPECT_EQ(again.Load(), "");
    EXPECT_EQ(again.ImageFolder(), config.ImageFolder());
  }
  // The saved file is left with mode 0600.
  EXPECT_EQ(fs::status(folder + "/settings.conf").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// A UserConfig built without a folder accepts values, but Save and Load report nothing and nothing
// persists.
TEST_F(UserConfigTest, NoFolderKeepsNothing) {
  UserConfig config;
  config.SetImageFolder("/srv/images");
  EXPECT_EQ(config.Save(), "");
  EXPECT_EQ(config.Load(), "");
  EXPECT_EQ(config.ImageFolder(), "");
}

// Setters reject a relative path, an empty path, a path containing a newline and a zero width,
// leaving the earlier state unset.
TEST_F(UserConfigTest, ValuesThatAreNoFolderAreNotKept) {
  UserConfig config(folder);
  config.SetImageFolder("relative/path");
  config.SetImageFolder("");
  config.SetFirmwareFolder("/with\nnewline");
  config.SetWindow({0, 0, 0, 600, false});
  EXPECT_EQ(config.ImageFolder(), "");
  EXPECT_EQ(config.FirmwareFolder(), "");
  EXPECT_FALSE(config.Window().has_value());
}

// Each case must produce a message naming the file, the failing line (or "too large") and "moved
// aside", and leave every value unset.
TEST_F(UserConfigTest, DamagedFileIsSetAsideAndTheProgramStartsAfresh) {
  using namespace std::string_literals;
  const struct {
    std::string text;
    const char* says;
  } cases[] = {
      {"image-folder=/srv/images\nwindow=1,2,3\n", "line 2"},
      {"window=10,10,800,600,2\n", "line 1"},
      {"window=10,10,-800,600,0\n", "line 1"},
      {"window=10,10,800,600,0,7\n", "line 1"},
      {"window=a,b,c,d,e\n", "line 1"},
      {"mark-worn-ports=yes\n", "line 1"},
      {"image-folder=relative\n", "line 1"},
      {"just some words\n", "line 1"},
      {"# comment\n\nfirmware-folder=/ok\ncolour=blue\n", "line 4"},
      {"\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, "line 1"},
      {"image-folder=/srv\0/x\n"s, "line 1"},
      {std::string(70 * 1024, '#'), "too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    // This also removes the previous case's .bad file, so the check below sees this case's own.
    fs::remove_all(folder);
    WriteFile(c.text);
    UserConfig config(folder);
    const std::string said = config.Load();
    EXPECT_NE(said.find(folder + "/settings.conf"), std::string::npos) << said;
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    EXPECT_NE(said.find("moved aside"), std::string::npos) << said;
    EXPECT_EQ(config.ImageFolder(), "");
    EXPECT_EQ(config.FirmwareFolder(), "");
    EXPECT_FALSE(config.Window().has_value());
    // The damaged file is renamed to .bad, so the original name is free for the next Save.
    EXPECT_TRUE(fs::exists(folder + "/settings.conf.bad"));
    EXPECT_FALSE(fs::exists(folder + "/settings.conf"));
    // What the operator does next is kept again.
    config.SetImageFolder("/srv/next");
    EXPECT_EQ(config.Save(), "");
    UserConfig again(folder);
    EXPECT_EQ(again.Load(), "");
    EXPECT_EQ(again.ImageFolder(), "/srv/next");
  }
}

// Both failures are reported by the same Load call on one object, so a second Load must start from
// the file again.
TEST_F(UserConfigTest, UnreadableFileIsSetAside) {
  // A folder where the file should be, and (for a user other than root) a
  // file without read permission.
  fs::create_directories(folder + "/settings.conf");
  UserConfig config(folder);
  std::string said = config.Load();
  EXPECT_NE(said.find("is not a file"), std::string::npos) << said;
  EXPECT_TRUE(fs::is_directory(folder + "/settings.conf.bad"));

  // Root bypasses read permission, so the mode-0 check only means something for other users.
  if (geteuid() != 0) {
    fs::remove_all(folder);
    WriteFile("image-folder=/srv\n");
    chmod((folder + "/settings.conf").c_str(), 0);
    said = config.Load();
    EXPECT_NE(said.find("cannot be read"), std::string::npos) << said;
  }
}

// A plain file stands where the config folder belongs, so creating the folder fails and Save
// returns a message instead.
TEST_F(UserConfigTest, UnwritableFolderGivesAReasonNotACrash) {
  fs::create_directories(root + "/config");
  std::ofstream(folder) << "a file where the folder should be";
  UserConfig config(folder);
  config.SetImageFolder("/srv/images");
  const std::string said = config.Save();
  EXPECT_NE(said.find("Settings not saved"), std::string::npos) << said;
}

// A path with no slash gives an empty folder, a file at the top gives "/", and a trailing slash is
// dropped.
TEST(UserConfigPaths, FolderOfAChosenFile) {
  const struct {
    const char* path;
    const char* folder;
  } cases[] = {
      {"/srv/images/card.img", "/srv/images"},
      {"/card.img", "/"},
      {"card.img", ""},
      {"/srv/images/", "/srv/images"},
  };
  for (const auto& c : cases) EXPECT_EQ(FolderOf(c.path), c.folder) << c.path;
}

// The environment is process-wide, so both variables are saved here and restored at the end for
// the other tests.
TEST(UserConfigPaths, ConfigHomeOrItsDefault) {
  const char* saved = std::getenv("XDG_CONFIG_HOME");
  const std::string keep = saved != nullptr ? saved : "";
  const std::string home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
  setenv("XDG_CONFIG_HOME", "/tmp/elsewhere", 1);
  EXPECT_EQ(DefaultConfigFolder(), "/tmp/elsewhere/nerivo-manager");
  // A relative XDG_CONFIG_HOME is ignored, so the result falls back to $HOME/.config.
  setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored
  setenv("HOME", "/home/op", 1);
  EXPECT_EQ(DefaultConfigFolder(), "/home/op/.config/nerivo-manager");
  setenv("HOME", home.c_str(), 1);
  if (saved != nullptr) {
    setenv("XDG_CONFIG_HOME", keep.c_str(), 1);
  } else {
    unsetenv("XDG_CONFIG_HOME");
  }
}

}  // namespace
}  // namespace nerivo
