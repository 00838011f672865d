/*
 * Checks read_dialog_opts, which reads a command's `opts` argument either as an object or as a
 * positional array of [multiple, filters, title, defaultPath]. On bad input it gives exact error
 * texts that name the command. clean_filters then normalises extensions. The three dialog commands
 * are driven through FakePicker, which returns a fixed answer and records each DialogRequest it
 * receives. The checks cover what each command asks the picker for, and how it turns the picks
 * into a JSON answer and new entries in `Grants`.
 */
#include "files/dialog_opts.h"

#include <gtest/gtest.h>

namespace obx {
namespace {

using platform::Json;

// The command name appears in every error text.
const char* const kCmd = "obx_open_dialog";

std::string opts_error(const std::string& detail) {
  return "invalid args `opts` for command `obx_open_dialog`: " + detail;
}

TEST(ReadDialogOpts, ReadsTheObjectAndArrayForms) {
  struct Case {
    const char* args;
    bool multiple;
    std::vector<Filter> filters;
    std::optional<std::string> title;
    std::optional<std::string> default_path;
  };
  const std::vector<Filter> images{{"Images", {"png", ".jpg"}}};
  const Case cases[] = {
      {R"({"opts":{}})", false, {}, std::nullopt, std::nullopt},
      {R"({"opts":[]})", false, {}, std::nullopt, std::nullopt},
      {R"({"opts":{"multiple":true,"title":"Pick","defaultPath":"/a/b.txt","x":[1]}})",
       true,
       {},
       "Pick",
       "/a/b.txt"},
      {R"({"opts":{"title":null,"defaultPath":null}})", false, {}, std::nullopt, std::nullopt},
      {R"({"opts":{"filters":[{"name":"Images","extensions":["png",".jpg"],"x":0}]}})", false,
       images, std::nullopt, std::nullopt},
      {R"({"opts":{"filters":[["Images",["png",".jpg"]]]}})", false, images, std::nullopt,
       std::nullopt},
      {R"({"opts":[true]})", true, {}, std::nullopt, std::nullopt},
      {R"({"opts":[false,[["Images",["png",".jpg"]]],"T","/p"]})", false, images, "T", "/p"},
      {R"({"opts":[false,[],null,null]})", false, {}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = read_dialog_opts(kCmd, Json::parse(c.args));
    ASSERT_TRUE(got) << c.args << ": " << got.error();
    EXPECT_EQ(got->multiple, c.multiple) << c.args;
    EXPECT_EQ(got->filters, c.filters) << c.args;
    EXPECT_EQ(got->title, c.title) << c.args;
    EXPECT_EQ(got->defaultPath, c.default_path) << c.args;
  }
}

TEST(ReadDialogOpts, RefusesWithTheFrameworksArgumentTexts) {
  struct Case {
    const char* args;
    std::string error;
  };
  const Case cases[] = {
      {R"({})", opts_error("missing required key opts")},
      {R"({"opts":null})", opts_error("invalid type: null, expected struct DialogOpts")},
      {R"({"opts":"x"})", opts_error("invalid type: string \"x\", expected struct DialogOpts")},
      {R"({"opts":[null]})", opts_error("invalid type: null, expected a boolean")},
      {R"({"opts":{"multiple":null}})", opts_error("invalid type: null, expected a boolean")},
      {R"({"opts":{"multiple":1}})", opts_error("invalid type: integer `1`, expected a boolean")},
      {R"({"opts":{"filters":null}})", opts_error("invalid type: null, expected a sequence")},
      {R"({"opts":{"filters":{}}})", opts_error("invalid type: map, expected a sequence")},
      {R"({"opts":{"title":5}})", opts_error("invalid type: integer `5`, expected a string")},
      {R"({"opts":{"defaultPath":true}})",
       opts_error("invalid type: boolean `true`, expected a string")},
      {R"({"opts":[false,[],null,null,null]})",
       opts_error("invalid length 5, expected fewer elements in array")},
      {R"({"opts":{"filters":["png"]}})",
       opts_error("invalid type: string \"png\", expected struct Filter")},
      {R"({"opts":{"filters":[{"name":"A"}]}})", opts_error("missing field `extensions`")},
      {R"({"opts":{"filters":[{"extensions":[]}]}})", opts_error("missing field `name`")},
      {R"({"opts":{"filters":[{"name":1,"extensions":[]}]}})",
       opts_error("invalid type: integer `1`, expected a string")},
      {R"({"opts":{"filters":[{"name":"A","extensions":"png"}]}})",
       opts_error("invalid type: string \"png\", expected a sequence")},
      {R"({"opts":{"filters":[{"name":"A","extensions":[null]}]}})",
       opts_error("invalid type: null, expected a string")},
      {R"({"opts":{"filters":[[]]}})",
       opts_error("invalid length 0, expected struct Filter with 2 elements")},
      {R"({"opts":{"filters":[["A"]]}})",
       opts_error("invalid length 1, expected struct Filter with 2 elements")},
      {R"({"opts":{"filters":[["A",[],1]]}})",
       opts_error("invalid length 3, expected fewer elements in array")},
      {R"({"opts":[false,[["A"]]]})",
       opts_error("invalid length 1, expected struct Filter with 2 elements")},
  };
  for (const Case& c : cases) {
    auto got = read_dialog_opts(kCmd, Json::parse(c.args));
    ASSERT_FALSE(got) << c.args;
    EXPECT_EQ(got.error(), c.error) << c.args;
  }
}

TEST(CleanFilters, StripsLeadingDotsAndDropsEmptyFilters) {
  // Every leading dot is stripped ("..jpg" → "jpg"). Extensions left empty ("", ".", "...") are
  // dropped, then filters with no extensions left are dropped, keeping the order of the rest.
  const std::vector<Filter> in{
      {"Images", {".png", "..jpg", "", ".", "webp"}},
      {"Nothing", {"", ".", "..."}},
      {"None", {}},
      {"Docs", {"pdf"}},
  };
  const std::vector<Filter> out{{"Images", {"png", "jpg", "webp"}}, {"Docs", {"pdf"}}};
  EXPECT_EQ(clean_filters(in), out);
}

// Answers each pick with the next scripted result and remembers what it was asked.
class FakePicker : public FilePicker {
 public:
  explicit FakePicker(std::optional<std::vector<PickedItem>> answer) : answer_(std::move(answer)) {}
  // Records the request and returns the same answer on every call.
  std::optional<std::vector<PickedItem>> pick(const DialogRequest& request) override {
    requests.push_back(request);
    return answer_;
  }
  std::vector<DialogRequest> requests;

 private:
  std::optional<std::vector<PickedItem>> answer_;
};

DialogOpts opts_from(const char* json) {
  auto r = read_dialog_opts(kCmd, Json::parse(json));
  // Aborts rather than failing softly, so every literal passed in must be valid.
  if (!r) std::abort();
  return *r;
}

TEST(ObxOpenDialog, GrantsAndAnswersTheLocalPicks) {
  Grants grants;
  FakePicker picker(
      std::vector<PickedItem>{"/d/a.txt", std::nullopt, "/d/s.obxsheets", "/d/x\xff.txt"});
  auto got = obx_open_dialog(
      grants, picker,
      opts_from(R"({"opts":{"multiple":true,"title":"T","filters":[["F",[".a"]]]}})"));
  ASSERT_TRUE(got);
  // The non-local pick is left out, and the invalid byte becomes U+FFFD (EF BF BD) in both the
  // answer and the grant.
  EXPECT_EQ(got->dump(), "[\"/d/a.txt\",\"/d/s.obxsheets\",\"/d/x\xEF\xBF\xBD.txt\"]");
  ASSERT_EQ(picker.requests.size(), 1u);
  // `multiple` true asks for several files, and the filter ".a" arrives cleaned to "a".
  EXPECT_EQ(picker.requests[0].kind, DialogKind::kOpenFiles);
  EXPECT_EQ(picker.requests[0].title, "T");
  EXPECT_EQ(picker.requests[0].filters, (std::vector<Filter>{{"F", {"a"}}}));
  EXPECT_EQ(grants.lists.files,
            (std::vector<std::string>{"/d/x\xEF\xBF\xBD.txt", "/d/s.obxsheets", "/d/a.txt"}));
  // The sheet-set file opens its folder too.
  EXPECT_EQ(grants.lists.dirs, std::vector<std::string>{"/d"});
}

TEST(ObxOpenDialog, SingleDismissedAndNonLocalAnswers) {
  struct Case {
    const char* what;
    std::optional<std::vector<PickedItem>> answer;
    std::string json;
  };
  // A dismissed picker answers null, but picks that are all non-local answer an empty array.
  const Case cases[] = {
      {"one file", std::vector<PickedItem>{"/d/a.txt"}, R"(["/d/a.txt"])"},
      {"dismissed", std::nullopt, "null"},
      {"only a remote item", std::vector<PickedItem>{std::nullopt}, "[]"},
  };
  for (const Case& c : cases) {
    Grants grants;
    FakePicker picker(c.answer);
    auto got = obx_open_dialog(grants, picker, opts_from(R"({"opts":[]})"));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->dump(), c.json) << c.what;
    EXPECT_EQ(picker.requests.at(0).kind, DialogKind::kOpenFile);
    EXPECT_EQ(picker.requests.at(0).title, std::nullopt);
    EXPECT_TRUE(picker.requests.at(0).filters.empty());
  }
}

TEST(ObxSaveDialog, StartsOnlyInGrantedFoldersAndGrantsTheFileAlone) {
  struct Case {
    const char* default_path;
    std::optional<std::string> folder;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"report.pdf", std::nullopt, "report.pdf"},
      {"/home/p/report.pdf", "/home/p", "report.pdf"},
      {"/secret/report.pdf", std::nullopt, "report.pdf"},
      {"/home/p/../x/r.pdf", std::nullopt, "r.pdf"},
      {"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    Grants grants;
    grant_file(grants, "/home/p/report.pdf");
    // The picked path differs from the default path, so the grant is for what was saved.
    FakePicker picker(std::vector<PickedItem>{"/home/p/out.obxsheets"});
    DialogOpts opts;
    opts.defaultPath = c.default_path;
    opts.filters = {{"PDF", {".pdf"}}};
    auto got = obx_save_dialog(grants, picker, opts);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->dump(), R"("/home/p/out.obxsheets")");
    const DialogRequest& r = picker.requests.at(0);
    EXPECT_EQ(r.kind, DialogKind::kSaveFile);
    EXPECT_EQ(r.starting_folder, c.folder) << c.default_path;
    EXPECT_EQ(r.file_name, c.name) << c.default_path;
    EXPECT_EQ(r.filters, (std::vector<Filter>{{"PDF", {"pdf"}}}));
    // A saved sheet-set file does not open its folder.
    EXPECT_EQ(grants.lists.files,
              (std::vector<std::string>{"/home/p/out.obxsheets", "/home/p/report.pdf"}));
    EXPECT_TRUE(grants.lists.dirs.empty());
  }
}

TEST(ObxSaveDialog, AGrantedFolderAlsoRevealsTheStartingFolder) {
  Grants grants;
  grant_folder(grants, "/work");
  FakePicker picker(std::nullopt);
  DialogOpts opts;
  opts.defaultPath = "/work/sub/new.txt";
  auto got = obx_save_dialog(grants, picker, opts);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->is_null());
  // A folder under a granted folder is offered as the start, with the final name as the file name.
  EXPECT_EQ(picker.requests.at(0).starting_folder, "/work/sub");
  EXPECT_EQ(picker.requests.at(0).file_name, "new.txt");
  // A dismissed save grants nothing.
  EXPECT_TRUE(grants.lists.files.empty());
}

TEST(ObxSaveDialog, ANonLocalResultAnswersNull) {
  Grants grants;
  FakePicker picker(std::vector<PickedItem>{std::nullopt});
  // Default options; a non-local save result answers null and grants nothing.
  auto got = obx_save_dialog(grants, picker, {});
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->is_null());
  EXPECT_TRUE(grants.lists.files.empty());
}

TEST(ObxOpenFolderDialog, ShowsNoFiltersAndGrantsTheFolder) {
  Grants grants;
  FakePicker picker(std::vector<PickedItem>{"/data/project"});
  // The folder dialog ignores multiple, filters and defaultPath, but keeps the title.
  auto got = obx_open_folder_dialog(
      grants, picker,
      opts_from(
          R"({"opts":{"multiple":true,"title":"Where","filters":[["F",["a"]]],"defaultPath":"/x/y"}})"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->dump(), R"("/data/project")");
  const DialogRequest& r = picker.requests.at(0);
  EXPECT_EQ(r.kind, DialogKind::kFolder);
  EXPECT_TRUE(r.filters.empty());
  EXPECT_EQ(r.title, "Where");
  EXPECT_EQ(r.starting_folder, std::nullopt);
  EXPECT_EQ(r.file_name, std::nullopt);
  // The picked folder becomes a folder grant, which then allows paths beneath it.
  EXPECT_EQ(grants.lists.dirs, std::vector<std::string>{"/data/project"});
  EXPECT_TRUE(grants.lists.files.empty());
  EXPECT_TRUE(grants_allow(grants, "/data/project/a/b"));

  FakePicker dismissed(std::nullopt);
  // Dismissing answers null.
  auto none = obx_open_folder_dialog(grants, dismissed, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->is_null());
}

}  // namespace
}  // namespace obx
