/*
 * These tests cover the rules for granting access to files and folders. grant_key turns a path
 * into the key a grant is stored under, or gives no key. grant_file and grant_folder keep two
 * lists, newest first, each capped at a fixed size. grants_allow and require_allowed check a path
 * against those lists. parse_grant_list and grant_list_json read and write the lists as JSON.
 * load_grants ties the lists to a grants.json in a data folder, and each later grant rewrites that
 * file.
 */
#include "files/grants.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <string>

#include "temp_dir.h"

namespace obx {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

// This is the exact error text require_allowed gives for a path outside every grant. Tests compare
// the whole string.
const std::string kRefusal =
    "not_allowed: the app can reach only files you opened or saved, or folders you chose";

TEST(GrantKey, FollowsThePathRules) {
  struct Case {
    std::string path;
    std::optional<std::string> key;
  };
  // grant_key strips trailing slashes, so "/a/b//" becomes "/a/b". It keeps backslashes, inner
  // "//" and "." segments as written. It refuses empty or relative paths, a path that strips down
  // to the root, any whole ".." segment, and an embedded NUL. "/..a/b.." stays because ".." is
  // only a problem as a whole segment. Each run of invalid UTF-8 becomes one U+FFFD, so "\xff\xfe"
  // yields a single replacement.
  const Case cases[] = {
      {"", std::nullopt},
      {"/", std::nullopt},
      {"//", std::nullopt},
      {"/\\", "/\\"},
      {"a/b", std::nullopt},
      {"\\a", std::nullopt},
      {"/a/b/", "/a/b"},
      {"/a/b//", "/a/b"},
      {"/a/b\\", "/a/b\\"},
      {"/a/\\/", "/a/\\"},
      {"//a", "//a"},
      {"/a//b", "/a//b"},
      {"/a/./b", "/a/./b"},
      {"/.", "/."},
      {"/a/../b", std::nullopt},
      {"/a/..", std::nullopt},
      {"/../a", std::nullopt},
      {"/a/../", std::nullopt},
      {"/..a/b..", "/..a/b.."},
      {"/a\xff", "/a\xEF\xBF\xBD"},
      {"/a\xff\xfe", "/a\xEF\xBF\xBD"},
      {"/a\xff/b\xc3", "/a\xEF\xBF\xBD/b\xEF\xBF\xBD"},
      {"/caf\xc3\xa9", "/caf\xc3\xa9"},
      {std::string("/a\0b", 4), std::nullopt},
  };
  for (const Case& c : cases) {
    // The path is printed so that a failing case can be told apart from the others.
    EXPECT_EQ(grant_key(c.path), c.key) << "path: " << c.path;
  }
}

TEST(GrantKey, NamesThatDifferOnlyInInvalidBytesShareAKey) {
  // Both invalid runs collapse to one U+FFFD, so these two names get the same key. A grant for one
  // also allows the other.
  EXPECT_EQ(grant_key("/d/x\xff.txt"), grant_key("/d/x\xfe\xfd.txt"));
}

TEST(GrantsAllow, CoversFilesExactlyAndFoldersWithEverythingBelow) {
  Grants grants;
  grant_file(grants, "/a/f");
  grant_folder(grants, "/a/b");
  grant_folder(grants, "/c/");
  struct Case {
    std::string path;
    bool allowed;
  };
  // A file grant matches only its own key, so "/a/f/" passes while "/a/./f" and "//a/f" do not. A
  // folder grant covers its key and anything below a separator: "/a/bc" fails and "/a/b/./c"
  // passes. A ".." path fails even when it would resolve inside the folder. The grant "/c/" was
  // stored as "/c".
  const Case cases[] = {
      {"/a/f", true},       {"/a/f/", true},        {"/a/f\\", false},
      {"/a/b\\", false},    {"/a/b\\/x", false},    {"/a/./f", false},
      {"/a//f", false},     {"//a/f", false},       {"/a/f/x", false},
      {"/a", false},        {"/a/b", true},         {"/a/b/", true},
      {"/a/b/c.txt", true}, {"/a/b/d/e/f", true},   {"/a/b/./c", true},
      {"/a/bc", false},     {"/a/b/../b/c", false}, {"/a/b/..", false},
      {"/c", true},         {"/c/x", true},         {"", false},
      {"/", false},         {"a/b/c", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(grants_allow(grants, c.path), c.allowed) << "path: " << c.path;
  }
}

TEST(GrantsAllow, NothingCoversTheWholeFileSystem) {
  Grants grants;
  // "/" and "//" have no key, so nothing is stored and no grant can cover every path.
  grant_folder(grants, "/");
  grant_folder(grants, "//");
  grant_file(grants, "");
  EXPECT_TRUE(grants.lists.files.empty());
  EXPECT_TRUE(grants.lists.dirs.empty());
  EXPECT_FALSE(grants_allow(grants, "/etc/passwd"));
}

TEST(RequireAllowed, HandsBackTheCallersTextOrTheRefusal) {
  Grants grants;
  grant_folder(grants, "/a/b");
  // On success the caller gets back its own text, not the key "/a/b/c".
  auto allowed = require_allowed(grants, "/a/b//c/");
  ASSERT_TRUE(allowed);
  EXPECT_EQ(*allowed, "/a/b//c/");
  auto refused = require_allowed(grants, "/a/x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kRefusal);
}

TEST(GrantFile, MovesAnExistingKeyToTheFront) {
  Grants grants;
  grant_file(grants, "/x");
  grant_file(grants, "/y");
  grant_file(grants, "/z");
  // "/x/" has the key "/x", so this moves the existing entry to the front instead of adding a
  // second one.
  grant_file(grants, "/x/");
  EXPECT_EQ(grants.lists.files, (std::vector<std::string>{"/x", "/z", "/y"}));
  grant_folder(grants, "/p");
  grant_folder(grants, "/q");
  grant_folder(grants, "/p");
  EXPECT_EQ(grants.lists.dirs, (std::vector<std::string>{"/p", "/q"}));
}

TEST(GrantFile, CapsDropTheOldestGrants) {
  Grants grants;
  // This makes 1001 grants. Since "/f1" is left last and "/f0" is gone, only the oldest grant was
  // dropped. Folders below behave the same way with 101 grants.
  for (int i = 0; i <= 1000; ++i) grant_file(grants, "/f" + std::to_string(i));
  ASSERT_EQ(grants.lists.files.size(), kMaxFileGrants);
  EXPECT_EQ(grants.lists.files.front(), "/f1000");
  EXPECT_EQ(grants.lists.files.back(), "/f1");
  EXPECT_FALSE(grants_allow(grants, "/f0"));
  EXPECT_TRUE(grants_allow(grants, "/f1"));

  for (int i = 0; i <= 100; ++i) grant_folder(grants, "/d" + std::to_string(i));
  ASSERT_EQ(grants.lists.dirs.size(), kMaxFolderGrants);
  EXPECT_EQ(grants.lists.dirs.front(), "/d100");
  EXPECT_FALSE(grants_allow(grants, "/d0/x"));
  EXPECT_TRUE(grants_allow(grants, "/d1/x"));
}

TEST(GrantOpenedFile, ASheetSetFileAlsoGrantsItsFolder) {
  struct Case {
    std::string path;
    std::vector<std::string> dirs;
  };
  // A name ending in ".obxsheets", in any case, with something before the dot also grants its
  // parent folder. "/.obxsheets", ".bak" names and "xobxsheets" do not. "/x.obxsheets" grants no
  // folder because its parent "/" has no key.
  const Case cases[] = {
      {"/d/x.ObxSheets", {"/d"}}, {"/d/e/x.OBXSHEETS", {"/d/e"}}, {"/d/.obxsheets", {}},
      {"/d/x.obxsheets.bak", {}}, {"/d/x.obxsheet", {}},          {"/d/xobxsheets", {}},
      {"/x.obxsheets", {}},
  };
  for (const Case& c : cases) {
    Grants grants;
    grant_opened_file(grants, c.path);
    EXPECT_EQ(grants.lists.files, std::vector<std::string>{c.path}) << c.path;
    EXPECT_EQ(grants.lists.dirs, c.dirs) << c.path;
  }
}

TEST(RenewOpenedFile, GrantsASheetSetsFolderOnlyWhenItIsReachableAlready) {
  struct Case {
    const char* name;
    std::vector<std::string> dirs_before;
    std::string path;
    std::vector<std::string> dirs_after;
  };
  // The file key always goes first. A sheet set's parent is granted, and moved or added to the
  // front, only if grants_allow already covers it. "/p/x.obxsheets/" names a granted folder whose
  // parent "/p" is not covered, so the folder list does not change.
  const Case cases[] = {
      {"folder not granted", {}, "/d/x.obxsheets", {}},
      {"folder granted: renewed first", {"/e", "/d"}, "/d/x.obxsheets", {"/d", "/e"}},
      {"under a granted folder", {"/d"}, "/d/e/x.obxsheets", {"/d/e", "/d"}},
      {"a granted folder named like a sheet set",
       {"/p/x.obxsheets"},
       "/p/x.obxsheets/",
       {"/p/x.obxsheets"}},
      {"not a sheet set", {"/d"}, "/d/x.txt", {"/d"}},
  };
  for (const Case& c : cases) {
    Grants grants;
    grants.lists.dirs = c.dirs_before;
    renew_opened_file(grants, c.path);
    // Every path in these cases has a key, so the dereference is safe here.
    EXPECT_EQ(grants.lists.files.front(), *grant_key(c.path)) << c.name;
    EXPECT_EQ(grants.lists.dirs, c.dirs_after) << c.name;
  }
}

TEST(ParseGrantList, ReadsTheObjectAndArrayFormsStrictly) {
  struct Case {
    std::string text;
    std::optional<GrantList> lists;
  };
  const GrantList ab{{"/a"}, {"/b"}};
  // The object form needs exactly one "files" and one "dirs" array of strings, in either order.
  // Unknown keys are ignored, and so are duplicates nested inside them, but a duplicate top-level
  // key is refused. The array form needs exactly two arrays. Entries are kept as written, not
  // turned into keys, and duplicates stay. A BOM, trailing text or comma, invalid UTF-8 or a wrong
  // type refuses the whole text.
  const Case cases[] = {
      {R"({"files":["/a"],"dirs":["/b"]})", ab},
      {R"({"dirs":["/b"],"files":["/a"]})", ab},
      {" \n\t{ \"files\" : [ \"/a\" ] , \"dirs\" : [ \"/b\" ] }\r\n ", ab},
      {R"({"files":["/a"],"x":{"y":[1,null]},"dirs":["/b"]})", ab},
      {R"({"files":["/a"],"dirs":["/b"],"x":{"k":1,"k":2}})", ab},
      {R"([["/a"],["/b"]])", ab},
      {R"({"files":["/a/","/a/./b"],"dirs":[]})", GrantList{{"/a/", "/a/./b"}, {}}},
      {R"({"files":["/a","/a"],"dirs":[]})", GrantList{{"/a", "/a"}, {}}},
      {R"({"files":["/a"]})", std::nullopt},
      {R"({"dirs":["/b"]})", std::nullopt},
      {R"({"files":null,"dirs":[]})", std::nullopt},
      {R"({"files":[],"dirs":{}})", std::nullopt},
      {R"({"files":[1],"dirs":[]})", std::nullopt},
      {R"({"files":[null],"dirs":[]})", std::nullopt},
      {R"({"files":[],"files":[],"dirs":[]})", std::nullopt},
      {R"({"files":[],"dirs":[],"x":1,"x":2})", std::nullopt},
      {R"([["/a"]])", std::nullopt},
      {R"([["/a"],["/b"],[]])", std::nullopt},
      {R"([])", std::nullopt},
      {R"({"files":[],"dirs":[]} x)", std::nullopt},
      {R"({"files":[],"dirs":[]}{})", std::nullopt},
      {"\xEF\xBB\xBF{\"files\":[],\"dirs\":[]}", std::nullopt},
      {"{\"files\":[\"/a\xff\"],\"dirs\":[]}", std::nullopt},
      {R"({"files":[],"dirs":[],})", std::nullopt},
      {"null", std::nullopt},
      {"\"x\"", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = parse_grant_list(c.text);
    // ok() is checked first so that an unexpected refusal prints its error.
    ASSERT_EQ(got.ok(), c.lists.has_value()) << c.text << (got ? "" : " -> " + got.error());
    if (got) {
      EXPECT_EQ(*got, *c.lists) << c.text;
    }
  }
}

TEST(GrantListJson, IsCompactWithFilesFirstAndStandardEscapes) {
  GrantList lists{{"/a\"b\\c", "/caf\xc3\xa9", "/t\x01\n"}, {"/d"}};
  std::string text = grant_list_json(lists);
  EXPECT_EQ(text,
            "{\"files\":[\"/a\\\"b\\\\c\",\"/caf\xc3\xa9\",\"/t\\u0001\\n\"],\"dirs\":[\"/d\"]}");
  auto back = parse_grant_list(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, lists);
  EXPECT_EQ(grant_list_json({}), R"({"files":[],"dirs":[]})");
}

TEST(LoadGrants, WithoutADataFolderNothingIsReadOrWritten) {
  // With no data folder there is no file: grants live only in memory.
  auto grants = load_grants(std::nullopt);
  EXPECT_FALSE(grants->file);
  grant_file(*grants, "/a");
  EXPECT_TRUE(grants_allow(*grants, "/a"));
}

TEST(LoadGrants, ReadsTheFileAndEachGrantRewritesIt) {
  TempDir dir;
  // The array form is accepted on load.
  write_text(dir.path() / "grants.json", R"([["/a"],["/b"]])");
  auto grants = load_grants(dir.path());
  ASSERT_EQ(grants->file, dir.path() / "grants.json");
  EXPECT_TRUE(grants_allow(*grants, "/a"));
  EXPECT_TRUE(grants_allow(*grants, "/b/c"));
  // Loading writes nothing: the array form is still on disk.
  EXPECT_EQ(read_text(dir.path() / "grants.json"), R"([["/a"],["/b"]])");

  grant_file(*grants, "/n");
  // The first grant writes the whole file in object form, newest first.
  EXPECT_EQ(read_text(dir.path() / "grants.json"), R"({"files":["/n","/a"],"dirs":["/b"]})");
  // A key that is already first still rewrites the file.
  std::filesystem::remove(dir.path() / "grants.json");
  grant_file(*grants, "/n");
  EXPECT_EQ(read_text(dir.path() / "grants.json"), R"({"files":["/n","/a"],"dirs":["/b"]})");
  // A path without a key writes nothing.
  std::filesystem::remove(dir.path() / "grants.json");
  grant_file(*grants, "/");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "grants.json"));
}

TEST(LoadGrants, AnInvalidFileStartsEmptyAndIsReplacedByTheFirstGrant) {
  TempDir dir;
  // A file missing "dirs" fails to parse, so grants start empty. The first grant then overwrites
  // the file.
  write_text(dir.path() / "grants.json", R"({"files":["/a"]})");
  auto grants = load_grants(dir.path());
  EXPECT_FALSE(grants_allow(*grants, "/a"));
  grant_folder(*grants, "/d");
  EXPECT_EQ(read_text(dir.path() / "grants.json"), R"({"files":[],"dirs":["/d"]})");
}

TEST(LoadGrants, AMissingDataFolderIsCreatedOnTheFirstGrant) {
  TempDir dir;
  auto data = dir.path() / "share" / "app.id";
  // Loading does not create the folders. The first grant creates them, nested parents included.
  auto grants = load_grants(data);
  EXPECT_TRUE(grants->lists.files.empty());
  EXPECT_FALSE(std::filesystem::exists(data));
  grant_file(*grants, "/a");
  EXPECT_EQ(read_text(data / "grants.json"), R"({"files":["/a"],"dirs":[]})");
}

TEST(LoadGrants, AnOverfullFileIsKeptUntilTheNextGrant) {
  TempDir dir;
  GrantList many;
  for (int i = 0; i < 1500; ++i) many.files.push_back("/f" + std::to_string(i));
  write_text(dir.path() / "grants.json", grant_list_json(many));
  // All 1500 entries load and stay in file order, with "/f0" first.
  auto grants = load_grants(dir.path());
  EXPECT_EQ(grants->lists.files.size(), 1500u);
  EXPECT_TRUE(grants_allow(*grants, "/f1499"));
  // The cap applies only on the next grant. "/new" goes in front, then the list is cut to 1000,
  // which keeps "/f0" through "/f998" and drops "/f999" onward.
  grant_file(*grants, "/new");
  EXPECT_EQ(grants->lists.files.size(), kMaxFileGrants);
  EXPECT_FALSE(grants_allow(*grants, "/f999"));
  EXPECT_TRUE(grants_allow(*grants, "/f998"));
}

}  // namespace
}  // namespace obx
