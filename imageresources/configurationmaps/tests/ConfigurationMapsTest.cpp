/*
 * Tests the configuration and information maps against real temporary folders, checking both the
 * exact log lines, through a capturing appender, and the stored names and contents. Because
 * readdir order is not fixed, expected log sequences are built by walking the folder with
 * directory_order, which sees the same order as ScanFolder. Further cases cover failing folders,
 * malformed JSON, reloading, empty facades and the ResourceFolder helpers.
 */
#include "vyx/ConfigurationMaps.h"
#include "vyx/InformationMaps.h"
#include "vyx/ResourceFolder.h"
#include "vyx/testing/CaptureAppender.h"

#include <boost/property_tree/json_parser.hpp>
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using vyx::testing::CaptureAppender;

// One captured log event reduced to its level and text; it is comparable, so whole sequences can
// be checked with EXPECT_EQ.
struct Line {
  int level;
  std::string message;
  bool operator==(const Line&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Line& line) { return out << line.level << " " << line.message; }

// Levels as the captured events report them; they differ from the codes the classes under test
// pass to VyxLogger::WriteToLogger.
constexpr int INFO = 20000;
constexpr int WARN = 30000;
constexpr int ERROR = 40000;

class MapsTest : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp replaces XXXXXX in place with a unique suffix, so each test gets its own folder,
    // which TearDown removes.
    std::string pattern = (fs::temp_directory_path() / "vyxmaps-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    // The appender is attached to the log4cplus logger behind the VyxLogger that the tests hand to
    // the facades.
    log4cplus::Logger l = logger.get_logger();
    l.addAppender(appender);
  }
  void TearDown() override { fs::remove_all(dir); }

  std::vector<Line> lines() {
    std::vector<Line> result;
    // The appender is held as a SharedAppenderPtr to the base type, so it is cast back to read its
    // captured events.
    for (const auto& event : static_cast<CaptureAppender&>(*appender).events()) {
      result.push_back({event.level, event.message});
    }
    return result;
  }
  // Captured messages carry the prefix "VYX_LOGGER - " before the text that the code under test
  // passes.
  static Line line(int level, const std::string& text) { return {level, "VYX_LOGGER - " + text}; }

  // A new sub-folder of the test folder.
  std::string folder(const std::string& name) {
    fs::create_directories(dir / name);
    return (dir / name).string();
  }

  static void write_fits(const std::string& file, int value) {
    // A 2x2 int image with every pixel equal to value, so a loaded map can be identified by any
    // one pixel.
    int pixels[4] = {value, value, value, value};
    gvt_image* image = gvt_image_wrap_int(2, 2, pixels);
    ASSERT_EQ(gvt_image_save(image, file.c_str(), GVT_TYPE_UNSPECIFIED, nullptr, GVT_IO_CREATE), GVT_ERROR_NONE);
    gvt_image_unwrap(image);
  }
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // test reads it.
  static void write_text(const std::string& file, const std::string& text) { std::ofstream(file) << text; }

  // The names of the folder's entries in the order the directory yields them.
  static std::vector<std::string> directory_order(const std::string& path) {
    // Used to predict the order of log lines, since that order comes from readdir and is not
    // fixed.
    std::vector<std::string> names;
    DIR* directory = ::opendir(path.c_str());
    while (const dirent* entry = ::readdir(directory)) {
      names.push_back(entry->d_name);
    }
    ::closedir(directory);
    return names;
  }

  fs::path dir;
  vyx::VyxLogger logger{"maps-test"};
  log4cplus::SharedAppenderPtr appender{new CaptureAppender};
};

std::set<std::string> as_set(const std::list<std::string>& names) { return {names.begin(), names.end()}; }

TEST_F(MapsTest, ConfigurationFolderLoadsOnlyRegularFitsFilesInDirectoryOrder) {
  const std::string maps = folder("maps");
  write_fits(maps + "/a.fits", 1);
  write_fits(maps + "/b.FITS", 2);
  write_fits(maps + "/c.fits.bak", 3);
  write_fits(maps + "/fits", 4);
  write_fits(maps + "/colour.table.fits", 5);
  write_text(maps + "/broken.fits", "not a FITS file");
  fs::create_directory(maps + "/d.fits");
  // Of these, only a.fits, fits and colour.table.fits should load. b.FITS and c.fits.bak fail the
  // case-sensitive extension test, d.fits is a directory and link.fits is a symlink. broken.fits
  // matches but fails to load.
  fs::create_symlink(maps + "/a.fits", maps + "/link.fits");

  vyx::ConfigurationMaps configuration;
  configuration.set_logger(&logger);
  configuration.LoadConfigurationMaps(maps);

  std::vector<Line> expected = {line(INFO, "Loading configuration maps from file folder: " + maps)};
  // Skipped entries log nothing, so only the loads and the one failure appear, in the order
  // readdir returned them.
  for (const std::string& entry : directory_order(maps)) {
    if (entry == "a.fits" || entry == "fits" || entry == "colour.table.fits") {
      expected.push_back(line(INFO, "Added configuration map: " + vyx::detail::ResourceName(entry)));
    } else if (entry == "broken.fits") {
      expected.push_back(line(WARN, "Configuration map " + maps + "/broken.fits cannot be loaded"));
    }
  }
  EXPECT_EQ(lines(), expected);
  // colour.table keeps its inner dot because ResourceName drops only the last extension.
  EXPECT_EQ(as_set(configuration.get_ConfigurationMaps()), (std::set<std::string>{"a", "fits", "colour.table"}));
  gvt_image* a = configuration.get_ConfigurationMap("a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(gvt_image_get_type(a), GVT_TYPE_INT);
  EXPECT_EQ(gvt_image_get_data_int(a)[0], 1);
  EXPECT_EQ(gvt_image_get_data_int(configuration.get_ConfigurationMap("colour.table"))[3], 5);
  // Look-up is exact and case-sensitive; b was never loaded because of its upper-case extension.
  EXPECT_EQ(configuration.get_ConfigurationMap("A"), nullptr);
  EXPECT_EQ(configuration.get_ConfigurationMap("b"), nullptr);
}

TEST_F(MapsTest, ConfigurationFolderFailuresLogTheirMessages) {
  const std::string empty = folder("empty");
  const std::string broken = folder("broken");
  // Both files have the right extension, but neither is a valid FITS file.
  write_text(broken + "/x.fits", "SIMPLE  = T");
  write_text(broken + "/y.fits", "");
  const std::string missing = (dir / "missing").string();
  // An existing plain file passes the stat check, but opendir fails with ENOTDIR, which gives the
  // error line.
  const std::string file = (dir / "plain").string();
  write_text(file, "a file, not a folder");

  vyx::ConfigurationMaps configuration;
  configuration.set_logger(&logger);
  // Each folder's lines are appended to the same capture in this order, and the store stays empty
  // through all four loads.
  for (const std::string& path : {missing, file, empty, broken}) {
    configuration.LoadConfigurationMaps(path);
  }
  std::vector<Line> expected = {
      line(INFO, "Loading configuration maps from file folder: " + missing),
      line(WARN, "Could not find configuration map data folder!"),
      line(WARN, "Please place configuration map data in: " + missing),
      line(INFO, "Loading configuration maps from file folder: " + file),
      line(ERROR, std::string("Could not open configuration map data folder: ") + std::strerror(ENOTDIR)),
      line(INFO, "Loading configuration maps from file folder: " + empty),
      line(WARN, "Could not find configuration map data files in " + empty),
      line(INFO, "Loading configuration maps from file folder: " + broken),
  };
  for (const std::string& entry : directory_order(broken)) {
    if (entry != "." && entry != "..") {
      expected.push_back(line(WARN, "Configuration map " + broken + "/" + entry + " cannot be loaded"));
    }
  }
  // The folder had files but none loaded, so the store is still empty and the final warning
  // appears.
  expected.push_back(line(WARN, "Could not find valid configuration map data files in " + broken));
  EXPECT_EQ(lines(), expected);
  EXPECT_TRUE(configuration.get_ConfigurationMaps().empty());
}

TEST_F(MapsTest, InformationFolderFailuresLogTheirMessages) {
  const std::string empty = folder("empty");
  const std::string missing = (dir / "missing").string();
  const std::string file = (dir / "plain.json").string();
  // plain.json is a file, so as a folder path it gets past stat and fails at opendir.
  write_text(file, "{}");

  vyx::InformationMaps information;
  information.set_logger(&logger);
  for (const std::string& path : {missing, file, empty}) {
    information.LoadInformationMaps(path);
  }
  // GetFileList only logs the folder problem and returns an empty list, so each case also ends
  // with the "(valid)" warning.
  EXPECT_EQ(lines(), (std::vector<Line>{
                         line(INFO, "Loading information maps from file folder: " + missing),
                         line(WARN, "Could not find information map data folder!"),
                         line(WARN, "Please place information map data in: " + missing),
                         line(WARN, "Could not find (valid) information map data files in " + missing),
                         line(INFO, "Loading information maps from file folder: " + file),
                         line(ERROR, "Could not open information map data folder"),
                         line(WARN, "Could not find (valid) information map data files in " + file),
                         line(INFO, "Loading information maps from file folder: " + empty),
                         line(WARN, "Could not find (valid) information map data files in " + empty),
                     }));
  EXPECT_TRUE(information.get_InformationMaps().empty());
}

TEST_F(MapsTest, MalformedJsonThrowsAndKeepsTheMapsLoadedBeforeIt) {
  const std::string maps = folder("info");
  for (const char* name : {"one", "two", "three", "four"}) {
    write_text(maps + "/" + name + ".json", std::string("{\"name\": \"") + name + "\", \"size\": 3}");
  }
  // bad.json breaks off inside an object and makes read_json throw; skipped.JSON fails the
  // case-sensitive extension test.
  write_text(maps + "/bad.json", "{\"name\": ");
  write_text(maps + "/skipped.JSON", "{}");

  vyx::InformationMaps information;
  information.set_logger(&logger);
  // The exception leaves LoadInformationMaps before the closing warning, so the log ends with the
  // last successful load.
  EXPECT_THROW(information.LoadInformationMaps(maps), boost::property_tree::json_parser::json_parser_error);

  std::set<std::string> before_bad;
  std::vector<Line> expected = {line(INFO, "Loading information maps from file folder: " + maps)};
  // Files that readdir yields after bad.json are never read, so the expectations stop there;
  // skipped.JSON is left out by the extension test wherever it falls.
  for (const std::string& entry : directory_order(maps)) {
    if (entry == "bad.json") {
      break;
    }
    if (vyx::detail::ExtensionOf(entry) == "json") {
      before_bad.insert(vyx::detail::ResourceName(entry));
      expected.push_back(line(INFO, "Added information map: " + vyx::detail::ResourceName(entry)));
    }
  }
  EXPECT_EQ(lines(), expected);
  EXPECT_EQ(as_set(information.get_InformationMaps()), before_bad);
  for (const std::string& name : before_bad) {
    EXPECT_EQ(information.get_InformationMap(name)->get<std::string>("name"), name);
  }

  // The same, file by file in a known order: what was loaded stays, unreadable files throw.
  vyx::InformationMapsAccessFiles store;
  // A bare store has no logger, so these loads write nothing; a missing file throws the same
  // json_parser_error as a malformed one.
  store.LoadInformationMap(maps + "/one.json");
  EXPECT_THROW(store.LoadInformationMap(maps + "/bad.json"), boost::property_tree::json_parser::json_parser_error);
  EXPECT_THROW(store.LoadInformationMap(maps + "/absent.json"), boost::property_tree::json_parser::json_parser_error);
  // Neither failure added a name, so only one remains.
  EXPECT_EQ(store.get_InformationMaps(), std::list<std::string>{"one"});
  EXPECT_EQ(store.get_InformationMap("one")->get<int>("size"), 3);
}

TEST_F(MapsTest, LoadingTwiceReplacesResourcesAndKeepsTheOldOnesValid) {
  const std::string fits = folder("fits");
  write_fits(fits + "/m.fits", 7);
  const std::string json = folder("json");
  write_text(json + "/m.json", "{\"value\": 1}");

  vyx::ConfigurationMaps configuration;  // no logger: the same paths run silently
  vyx::InformationMaps information;
  configuration.LoadConfigurationMaps(fits);
  information.LoadInformationMaps(json);
  // Pointers taken before the reload, used to check that the replaced resources are kept alive.
  gvt_image* old_image = configuration.get_ConfigurationMap("m");
  boost::property_tree::ptree* old_tree = information.get_InformationMap("m");
  ASSERT_NE(old_image, nullptr);
  ASSERT_NE(old_tree, nullptr);

  write_fits(fits + "/m.fits", 8);
  write_text(json + "/m.json", "{\"value\": 2}");
  configuration.LoadConfigurationMaps(fits);
  information.LoadInformationMaps(json);
  // A second load of the same name replaces the entry instead of adding another.
  EXPECT_EQ(configuration.get_ConfigurationMaps(), std::list<std::string>{"m"});
  EXPECT_EQ(information.get_InformationMaps(), std::list<std::string>{"m"});
  EXPECT_NE(configuration.get_ConfigurationMap("m"), old_image);
  EXPECT_EQ(gvt_image_get_data_int(configuration.get_ConfigurationMap("m"))[0], 8);
  EXPECT_EQ(information.get_InformationMap("m")->get<int>("value"), 2);
  // What callers got from the first load is still there to read.
  EXPECT_EQ(gvt_image_get_data_int(old_image)[0], 7);
  EXPECT_EQ(old_tree->get<int>("value"), 1);
  // Nothing reached the capture, since neither facade was given the logger.
  EXPECT_TRUE(lines().empty());
}

TEST_F(MapsTest, NewFacadesHoldNothing) {
  vyx::ConfigurationMaps configuration;
  vyx::InformationMaps information;
  EXPECT_TRUE(configuration.get_ConfigurationMaps().empty());
  EXPECT_TRUE(information.get_InformationMaps().empty());
  // A fresh facade has a store but no entries; an empty name is looked up like any other.
  EXPECT_EQ(configuration.get_ConfigurationMap(""), nullptr);
  EXPECT_EQ(information.get_InformationMap("x"), nullptr);
}

TEST(ResourceFolder, EntriesWithoutATypeAreLookedUp) {
  // Uses a pid-named folder instead of the fixture, since this test needs no logger or capture.
  const fs::path dir = fs::temp_directory_path() / ("vyxentry-" + std::to_string(::getpid()));
  fs::create_directories(dir / "sub.fits");
  std::ofstream(dir / "file.fits") << "x";
  fs::create_symlink(dir / "file.fits", dir / "link.fits");
  // DT_UNKNOWN entries are decided by lstat: the file is regular, the directory and the symlink
  // are not, and gone.fits does not exist, so lstat fails and it is not regular. Known types are
  // trusted without a lookup.
  const struct {
    const char* name;
    unsigned char type;
    bool regular;
  } cases[] = {
      {"file.fits", DT_REG, true},       {"file.fits", DT_UNKNOWN, true}, {"sub.fits", DT_UNKNOWN, false},
      {"link.fits", DT_UNKNOWN, false},  {"link.fits", DT_LNK, false},    {"gone.fits", DT_UNKNOWN, false},
      {"sub.fits", DT_DIR, false},
  };
  for (const auto& c : cases) {
    // A zeroed dirent is filled by hand so that d_type can be forced; DT_UNKNOWN makes
    // IsRegularFile fall back to lstat on the real path.
    dirent entry{};
    entry.d_type = c.type;
    // Copies at most one byte less than the buffer, so the zeroed last byte keeps the name
    // terminated.
    std::strncpy(entry.d_name, c.name, sizeof(entry.d_name) - 1);
    EXPECT_EQ(vyx::detail::IsRegularFile(dir.string(), entry), c.regular) << c.name << " " << int(c.type);
  }
  fs::remove_all(dir);
}

TEST(ResourceFolder, NamesDropTheLastExtensionAndTheFolder) {
  // "x/.json" shows that a name which is only an extension becomes empty, and "a\\b.json" shows
  // that a backslash also separates folders.
  const std::pair<const char*, const char*> cases[] = {
      {"maps/colour.table.fits", "colour.table"}, {"fits", "fits"}, {"a\\b.json", "b"}, {"x/.json", ""},
  };
  for (const auto& [path, name] : cases) {
    EXPECT_EQ(vyx::detail::ResourceName(path), name) << path;
  }
}

}  // namespace
