#include <gtest/gtest.h>

#include "main/app_context.hpp"
#include "main/app_main.hpp"
#include "shell/single_instance.hpp"

namespace {

TEST(DmabufSwitch, OnlyWithTheMarkerAndAnAbsentVariable) {
  struct Case {
    bool marker;
    const char* value;
    bool expected;
  } cases[] = {
      {false, nullptr, false}, {false, "0", false}, {false, "", false},
      {true, nullptr, true},   {true, "0", false},  {true, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zorva::should_disable_dmabuf(c.marker, c.value), c.expected)
        << "marker=" << c.marker << " value=" << (c.value ? c.value : "(unset)");
  }
}

TEST(AppContext, CarriesTheBuildTimeSettings) {
  auto ctx = zorva::build_app_context(zorva::embedded_pages());
  EXPECT_EQ(ctx.config.product_name, "ZORVA");
  EXPECT_EQ(ctx.config.version, "1.1.5");
  EXPECT_EQ(ctx.package.version.to_string(), "1.1.5");
  EXPECT_EQ(ctx.package.name, "ZORVA");
  EXPECT_EQ(ctx.package.package_name, "zorva-app");
  EXPECT_EQ(ctx.package.description,
            "ZORVA as an app: a native window around the ZORVA you already use");
  EXPECT_FALSE(ctx.config.gtk_app_id);
  EXPECT_TRUE(ctx.config.page_api);
  EXPECT_TRUE(ctx.config.windows.empty());
  EXPECT_FALSE(ctx.config.csp);

  ASSERT_EQ(ctx.config.plugins.size(), 1u);
  const auto& updater = ctx.config.plugins.at("updater");
  ASSERT_EQ(updater.size(), 2u);
  ASSERT_EQ(updater["endpoints"].size(), 1u);
  std::string endpoint = updater["endpoints"][0];
  EXPECT_EQ(endpoint.rfind("https://", 0), 0u);
  EXPECT_TRUE(endpoint.ends_with("/app/latest.json"));
  EXPECT_EQ(updater["pubkey"].get<std::string>().size(), 152u);
  EXPECT_EQ(updater.begin().key(), "endpoints");

  ASSERT_EQ(ctx.window_icon.size(), 4096u);
  // Transparent margin, near-black body.
  EXPECT_EQ(ctx.window_icon[3], 0);
  size_t centre_left = (16 * 32 + 5) * 4;
  EXPECT_EQ(ctx.window_icon[centre_left + 3], 255);
  EXPECT_LT(ctx.window_icon[centre_left], 0x20);
}

TEST(SingleInstance, BusNameComesFromTheIdentifier) {
  using zorva::shell::SingleInstance;
  EXPECT_EQ(SingleInstance::bus_name_for("app.zorva.desktop"), "app.zorva.desktop.SingleInstance");
  EXPECT_EQ(SingleInstance::bus_name_for("app.zorva-x.desktop"),
            "app.zorva_x.desktop.SingleInstance");
}

}  // namespace
