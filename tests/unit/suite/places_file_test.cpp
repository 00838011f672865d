/*
 * Tests the window-place store: `read_places` turns JSON text into a `PlaceMap`, `write_places`
 * turns a map back into compact text, and `save_place` updates a `Suite`'s map and its
 * `places.json`. A place can be written as an object or as a five-value array. Any fault anywhere
 * in the text gives an empty map rather than a partial one. The `Suite` constructor loads the file
 * once from its data folder. Saving first updates memory, then replaces the file whole, so a
 * failed write still leaves the in-memory map current.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "windows/places.h"
#include "windows/suite_state.h"

namespace obx {
namespace {

namespace fs = std::filesystem;

// One place in object form, reused inside larger texts. Reads as x 120, y 80, w 1280, h 800, not
// maximized, and its key order matches what `write_places` emits.
const char kTamsic[] = R"({"x":120,"y":80,"w":1280,"h":800,"maximized":false})";

TEST(ReadPlaces, ReadsObjectAndArrayPlaces) {
  // Each case pairs an input text with the exact map `read_places` must return; `name` goes into
  // the failure message.
  struct Case {
    const char* name;
    std::string text;
    PlaceMap expected;
  };
  // The array form is positional: x, y, w, h, maximized. Unknown keys are skipped even when nested
  // or repeated, and a repeated app name keeps its last entry. "range limits" shows the accepted
  // extremes: x and y span the signed 32-bit range, and w reaches 4294967295, the unsigned 32-bit
  // maximum.
  const Case cases[] = {
      {"object",
       std::string(R"({"tamsic":)") + kTamsic + "}",
       {{"tamsic", {120, 80, 1280, 800, false}}}},
      {"array", R"({"a":[10,20,800,600,true]})", {{"a", {10, 20, 800, 600, true}}}},
      {"keys in any order",
       R"({"a":{"maximized":true,"h":600,"w":800,"y":20,"x":10}})",
       {{"a", {10, 20, 800, 600, true}}}},
      {"other keys ignored",
       R"({"a":{"x":10,"y":20,"w":800,"h":600,"maximized":true,)"
       R"("z":[1,{"q":null}],"screen":"DP-1"}})",
       {{"a", {10, 20, 800, 600, true}}}},
      {"ignored keys may repeat",
       R"({"a":{"z":1,"x":10,"y":20,"w":800,"h":600,)"
       R"("maximized":true,"z":2,"o":{"k":1,"k":2}}})",
       {{"a", {10, 20, 800, 600, true}}}},
      {"white space around",
       std::string(" \n\t{ \"tamsic\" : ") + kTamsic + " }\r\n ",
       {{"tamsic", {120, 80, 1280, 800, false}}}},
      {"several apps",
       R"({"a":[1,2,3,4,false],"b":{"x":-5,"y":-6,"w":7,"h":8,"maximized":true}})",
       {{"a", {1, 2, 3, 4, false}}, {"b", {-5, -6, 7, 8, true}}}},
      {"empty app name", R"({"":[1,2,3,4,false]})", {{"", {1, 2, 3, 4, false}}}},
      {"range limits",
       R"({"a":[-2147483648,2147483647,4294967295,0,false]})",
       {{"a", {-2147483648, 2147483647, 4294967295u, 0, false}}}},
      {"later entry wins",
       R"({"a":[1,1,1,1,false],"b":[2,2,2,2,false],"a":[3,3,3,3,true]})",
       {{"a", {3, 3, 3, 3, true}}, {"b", {2, 2, 2, 2, false}}}},
      {"no apps", "{}", {}},
  };
  // EXPECT rather than ASSERT, so one failing case does not hide the rest.
  for (const Case& c : cases) {
    EXPECT_EQ(read_places(c.text), c.expected) << c.name;
  }
}

// Reading is all or nothing: one bad entry empties the whole result, even an entry that a later
// duplicate would replace.
TEST(ReadPlaces, AnyFaultGivesNoPlacesAtAll) {
  // A well-formed member without braces, so cases can put faults before it, after it or around it.
  const std::string valid = std::string(R"("tamsic":)") + kTamsic;
  struct Case {
    const char* name;
    std::string text;
  };
  // Unlike ignored keys, x, y, w, h and maximized must not repeat. Numbers must be plain integers,
  // so 1.0 and 1e2 are refused even though their value is whole. w and h refuse negatives. The top
  // level must be one object with nothing after it: no byte-order mark, comment or trailing comma.
  const Case cases[] = {
      {"one broken entry", "{" + valid + R"(,"b":[1,2,3,4]})"},
      {"broken entry first", R"({"b":{"x":1},)" + valid + "}"},
      {"broken entry replaced later", R"({"tamsic":"junk",)" + valid + "}"},
      {"broken entry replaced by an array", R"({"a":[1,2,3,4],"a":[1,2,3,4,false]})"},
      {"missing key", R"({"a":{"x":1,"y":2,"w":3,"h":4}})"},
      {"place key twice", R"({"a":{"x":1,"x":1,"y":2,"w":3,"h":4,"maximized":false}})"},
      {"flag twice", R"({"a":{"x":1,"y":2,"w":3,"h":4,"maximized":false,"maximized":true}})"},
      {"four values", R"({"a":[1,2,3,4]})"},
      {"six values", R"({"a":[1,2,3,4,false,0]})"},
      {"x too large", R"({"a":[2147483648,0,1,1,false]})"},
      {"x too small", R"({"a":[-2147483649,0,1,1,false]})"},
      {"y too large", R"({"a":[0,2147483648,1,1,false]})"},
      {"negative w", R"({"a":[0,0,-1,1,false]})"},
      {"w too large", R"({"a":[0,0,4294967296,1,false]})"},
      {"h past u64", R"({"a":[0,0,1,18446744073709551616,false]})"},
      {"fraction", R"({"a":[0,0,1,1.5,false]})"},
      {"integral float", R"({"a":[1.0,0,1,1,false]})"},
      {"exponent", R"({"a":[1e2,0,1,1,false]})"},
      {"number as text", R"({"a":["1",0,1,1,false]})"},
      {"flag as number", R"({"a":[1,0,1,1,1]})"},
      {"flag null", R"({"a":{"x":1,"y":2,"w":3,"h":4,"maximized":null}})"},
      {"fields out of order in array", R"({"a":[false,1,2,3,4]})"},
      {"place null", R"({"a":null})"},
      {"place text", R"({"a":"here"})"},
      {"top level array", "[" + std::string(kTamsic) + "]"},
      {"top level null", "null"},
      {"empty text", ""},
      {"white space only", " \n"},
      {"trailing text", "{" + valid + "} x"},
      {"second value", "{" + valid + "}{}"},
      {"byte-order mark", "\xEF\xBB\xBF{" + valid + "}"},
      {"trailing comma", "{" + valid + ",}"},
      {"comment", "{" + valid + "}//"},
      {"cut short", "{" + valid},
      {"bad UTF-8 in a name", "{\"\xFF\":[1,2,3,4,false]}"},
  };
  // An empty `PlaceMap` is the only acceptable result for every faulty text.
  for (const Case& c : cases) {
    EXPECT_EQ(read_places(c.text), PlaceMap{}) << c.name;
  }
}

// Entries come out ordered by name, so "a" precedes "tamsic" although it is listed second. Each
// place is an object with keys in the fixed order x, y, w, h, maximized and no white space.
TEST(WritePlaces, WritesCompactFixedKeyOrder) {
  EXPECT_EQ(write_places({}), "{}");
  PlaceMap places = {{"tamsic", {120, 80, 1280, 800, false}}, {"a", {-5, 0, 800, 600, true}}};
  EXPECT_EQ(write_places(places),
            R"({"a":{"x":-5,"y":0,"w":800,"h":600,"maximized":true},)"
            R"("tamsic":{"x":120,"y":80,"w":1280,"h":800,"maximized":false}})");
}

// Round-trip at the extremes: signed 32-bit minimum and maximum, unsigned 32-bit maximum, and
// names holding a quote, a backslash, non-ASCII bytes or nothing. Whatever escaping the writer
// uses, the reader must give back the same bytes.
TEST(WritePlaces, ReadsBackWhatItWrote) {
  PlaceMap places = {{"min", {-2147483648, -2147483648, 0, 0, false}},
                     {"max", {2147483647, 2147483647, 4294967295u, 4294967295u, true}},
                     {"\"quoted\\ \xC3\xA9", {1, 2, 3, 4, true}},
                     {"", {5, 6, 7, 8, false}}};
  EXPECT_EQ(read_places(write_places(places)), places);
}

// A unique folder per test, removed with everything in it when the object goes out of scope.
class TempDir {
 public:
  TempDir() {
    // `mkdtemp` overwrites the trailing X's in place, so it gets the string's writable buffer, and
    // the result is read back from the same string.
    std::string pattern = (fs::temp_directory_path() / "suite-test-XXXXXX").string();
    // Without a folder no test can run, so failure aborts.
    if (!mkdtemp(pattern.data())) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    // The error_code overload keeps `remove_all` from throwing inside a destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Whole file as raw bytes. A missing or unreadable file gives an empty string because the stream
// simply reads nothing.
std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// `trunc` makes sure no bytes of an older, longer file survive.
void write_file(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

TEST(SavePlace, CreatesTheFolderAndWritesCompactJson) {
  TempDir tmp;
  // Two levels below the temp folder that do not exist yet, so `save_place` must create parent
  // folders.
  fs::path data = tmp.path() / "share" / "com.example.tamsic";
  Suite suite(tmp.path() / "app", data, true);
  // The file always sits directly in the data folder under a fixed name.
  ASSERT_EQ(suite.places_file, data / "places.json");

  save_place(suite, "tamsic", {120, 80, 1280, 800, false});
  EXPECT_EQ(read_file(data / "places.json"),
            R"({"tamsic":{"x":120,"y":80,"w":1280,"h":800,"maximized":false}})");

  // A second app joins the file; a repeat of the first replaces its entry.
  save_place(suite, "b", {1, 2, 3, 4, true});
  // Rewrites "tamsic" with new values; the output below must still hold exactly two entries,
  // sorted by name.
  save_place(suite, "tamsic", {-10, 20, 640, 480, true});
  EXPECT_EQ(read_file(data / "places.json"),
            R"({"b":{"x":1,"y":2,"w":3,"h":4,"maximized":true},)"
            R"("tamsic":{"x":-10,"y":20,"w":640,"h":480,"maximized":true}})");
  PlaceMap expected = {{"b", {1, 2, 3, 4, true}}, {"tamsic", {-10, 20, 640, 480, true}}};
  // The in-memory map matches what was written.
  EXPECT_EQ(suite.places, expected);
}

// A new file renamed over the old one, never a rewrite in place that a full disk or a kill could
// cut short; nothing else is left in the folder.
TEST(SavePlace, ReplacesTheFileWhole) {
  TempDir tmp;
  fs::path file = tmp.path() / "places.json";
  // Reads as an empty map but is longer than the new text, so a rewrite in place without
  // truncation would leave stale bytes behind. The inode is recorded below for comparison.
  write_file(file, std::string(4096, ' ') + "{}");
  struct stat before {};
  ASSERT_EQ(stat(file.c_str(), &before), 0);

  Suite suite(tmp.path() / "app", tmp.path(), true);
  save_place(suite, "a", {1, 2, 3, 4, false});

  struct stat after {};
  ASSERT_EQ(stat(file.c_str(), &after), 0);
  // A new inode means the path now names a different file, which a rename gives and an in-place
  // write does not.
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(read_file(file), R"({"a":{"x":1,"y":2,"w":3,"h":4,"maximized":false}})");
  // Only places.json may remain, so no temporary file is left in the folder.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tmp.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"places.json"});
}

// Writing fails on both calls here, yet each call still updates `suite.places`, and the later
// value replaces the earlier one.
TEST(SavePlace, KeepsMemoryCurrentWhenTheFileCannotBeWritten) {
  TempDir tmp;
  // The data folder's parent is a regular file, so neither folder nor file can be made.
  write_file(tmp.path() / "blocker", "x");
  Suite suite(tmp.path() / "app", tmp.path() / "blocker" / "data", true);
  save_place(suite, "a", {1, 2, 3, 4, false});
  save_place(suite, "a", {5, 6, 7, 8, true});
  PlaceMap expected = {{"a", {5, 6, 7, 8, true}}};
  EXPECT_EQ(suite.places, expected);
  // The blocking file is left untouched by the failed attempts.
  EXPECT_EQ(read_file(tmp.path() / "blocker"), "x");
}

// With no data folder there is no file path at all, and saving only updates memory.
TEST(SavePlace, WithoutDataFolderKeepsPlacesInMemory) {
  Suite suite("/nonexistent/app", std::nullopt, true);
  EXPECT_FALSE(suite.places_file.has_value());
  save_place(suite, "a", {1, 2, 3, 4, false});
  PlaceMap expected = {{"a", {1, 2, 3, 4, false}}};
  EXPECT_EQ(suite.places, expected);
}

// The constructor stores the root and the on flag, starts window numbering at 1 with nothing
// pending, and reads places.json in array form.
TEST(SuiteState, StartsFromPlacesJson) {
  TempDir tmp;
  write_file(tmp.path() / "places.json", R"({"tamsic":[10,20,800,600,true]})");
  Suite suite(tmp.path() / "app", tmp.path(), false);
  EXPECT_EQ(suite.root, tmp.path() / "app");
  EXPECT_FALSE(suite.on);
  EXPECT_EQ(suite.next.load(), 1u);
  EXPECT_TRUE(suite.pending.empty());
  PlaceMap expected = {{"tamsic", {10, 20, 800, 600, true}}};
  EXPECT_EQ(suite.places, expected);
}

// A broken file, a missing folder and a folder in place of the file all start with no places. The
// broken file is not rewritten, and the missing folder is not created.
TEST(SuiteState, StartsEmptyFromABadOrMissingFileAndWritesNothing) {
  TempDir tmp;
  fs::path broken = tmp.path() / "broken";
  fs::create_directory(broken);
  // The entry "b":[] has too few values, which by the all-or-nothing rule also discards "tamsic".
  write_file(broken / "places.json", R"({"tamsic":[10,20,800,600,true],"b":[]})");
  EXPECT_TRUE(Suite(tmp.path() / "app", broken, true).places.empty());
  EXPECT_EQ(read_file(broken / "places.json"), R"({"tamsic":[10,20,800,600,true],"b":[]})");

  fs::path missing = tmp.path() / "missing";
  Suite suite(tmp.path() / "app", missing, true);
  EXPECT_TRUE(suite.places.empty());
  EXPECT_TRUE(suite.on);
  EXPECT_FALSE(fs::exists(missing));

  // A folder where the file should be is unreadable as a file.
  fs::path odd = tmp.path() / "odd";
  fs::create_directories(odd / "places.json");
  EXPECT_TRUE(Suite(tmp.path() / "app", odd, true).places.empty());
}

}  // namespace
}  // namespace obx
