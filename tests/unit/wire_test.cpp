#include "page_extension/wire.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zorva::wire {
namespace {

// What the application writes is what the page module reads back, field for field,
// and a message of another shape is refused rather than misread.
TEST(Wire, EachWriterIsReadBackByItsReader) {
  GVariant* text = g_variant_new_string("{\"a\":1}");
  GVariant* inline_params = g_variant_ref_sink(deliver_params("tok", 7, text, true));
  Deliver d;
  ASSERT_TRUE(read_deliver(inline_params, d));
  EXPECT_STREQ(d.token, "tok");
  EXPECT_EQ(d.channel, 7u);
  EXPECT_STREQ(d.text, "{\"a\":1}");
  EXPECT_TRUE(d.json);

  DeliverShared sent;
  sent.token = "page";
  sent.channel = 4294967295u;
  sent.region = 3;
  sent.offset = 1u << 20;
  sent.length = 65536;
  sent.json = FALSE;
  GVariant* shared_params = g_variant_ref_sink(deliver_shared_params(sent));
  DeliverShared got;
  ASSERT_TRUE(read_deliver_shared(shared_params, got));
  EXPECT_STREQ(got.token, "page");
  EXPECT_EQ(got.channel, sent.channel);
  EXPECT_EQ(got.region, sent.region);
  EXPECT_EQ(got.offset, sent.offset);
  EXPECT_EQ(got.length, sent.length);
  EXPECT_FALSE(got.json);

  GVariant* drop_params = g_variant_ref_sink(drop_region_params(18446744073709551615u));
  guint64 region = 0;
  ASSERT_TRUE(read_drop_region(drop_params, region));
  EXPECT_EQ(region, 18446744073709551615u);

  // Each reader refuses the others' shapes and a message without parameters.
  EXPECT_FALSE(read_deliver(shared_params, d));
  EXPECT_FALSE(read_deliver(nullptr, d));
  EXPECT_FALSE(read_deliver_shared(inline_params, got));
  EXPECT_FALSE(read_drop_region(inline_params, region));
  EXPECT_FALSE(read_drop_region(nullptr, region));

  g_variant_unref(inline_params);
  g_variant_unref(shared_params);
  g_variant_unref(drop_params);
}

}  // namespace
}  // namespace zorva::wire
