#include "account/account_window.h"

#include <gtest/gtest.h>

#include "assets.h"

namespace obx {
namespace {

TEST(AccountWindowBuilder, FixedCentredSizeAboveMainWithOnlyTheTwoScripts) {
  for (bool has_main : {true, false}) {
    auto b = account_window_builder("FLAGS;", has_main);
    EXPECT_EQ(b.label, "account");
    EXPECT_EQ(b.url, "ombrix://localhost/.shell/account.html");
    EXPECT_EQ(b.title, "Sign in to app.ombrix.example");
    ASSERT_TRUE(b.inner_size);
    EXPECT_EQ(b.inner_size->width, 460);
    EXPECT_EQ(b.inner_size->height, 520);
    EXPECT_FALSE(b.resizable);
    EXPECT_TRUE(b.centered);
    EXPECT_FALSE(b.position);
    EXPECT_FALSE(b.maximized);
    EXPECT_EQ(b.owner, has_main ? std::optional<std::string>("main") : std::nullopt);
    // The app windows' hooks and minimum size are not the sign-in window's.
    EXPECT_FALSE(b.min_inner_size);
    EXPECT_FALSE(b.new_window_hook);
    EXPECT_FALSE(b.navigation_hook);
    EXPECT_FALSE(b.title_hook);
    EXPECT_FALSE(b.download_hook);
    ASSERT_EQ(b.init_scripts.size(), 2u);
    EXPECT_EQ(b.init_scripts[0], "FLAGS;");
    EXPECT_EQ(b.init_scripts[1], assets::bridge_js);
  }
}

// The page names the website in its title and texts; they must follow the account's constant.
TEST(AccountPage, NamesTheWebsiteOfThisBuild) {
  const std::string page(assets::account_html);
  const std::string title = std::string("<title>Sign in to ") + kWebsiteHost + "</title>";
  EXPECT_NE(page.find(title), std::string::npos);
  EXPECT_NE(page.find(std::string("Open ") + kWebsiteHost + "/device"), std::string::npos);
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t at = page.find(what); at != std::string::npos; at = page.find(what, at + 1)) ++n;
    return n;
  };
  // Every mention of the website is the whole host name, five of them.
  EXPECT_EQ(count(kWebsiteHost), 5u);
  EXPECT_EQ(count("ombrix.example"), 5u);
}

}  // namespace
}  // namespace obx
