// The user messages between the application and the module WebKit loads into each
// web process: their names and the shape of what each carries, written once for
// both sides. It needs only GLib, so the module stays free of the application's
// code.
#pragma once

#include <glib.h>

namespace zorva::wire {

// ------------------------------------------------------------ page calls
// Module to application: one call of the page's bridge, its bytes as they are.
inline constexpr const char* kInvoke = "zorva-invoke";
inline constexpr const char* kInvokeType = "ay";
// The application's replies to a call. An answer carries the answer's JSON text
// (valid UTF-8 without a NUL); a dropped call (one without the page's key) carries
// nothing and is never answered in the page.
inline constexpr const char* kAnswer = "zorva-answer";
inline constexpr const char* kAnswerType = "s";
inline constexpr const char* kDropped = "zorva-dropped";

// ------------------------------------------------------------ channel deliveries
// Application to module: a channel message whose text comes with it (valid UTF-8
// without a NUL): the page load's token, the channel id, the text, whether the
// text is JSON.
inline constexpr const char* kDeliver = "zorva-deliver";
inline constexpr const char* kDeliverType = "(susb)";

inline GVariant* deliver_params(const char* token, guint32 channel, GVariant* text, bool json) {
  return g_variant_new("(su@sb)", token, channel, text, static_cast<gboolean>(json));
}

struct Deliver {
  const char* token = nullptr;  // borrowed from the message, as is the text
  guint32 channel = 0;
  const char* text = nullptr;
  gboolean json = FALSE;
};

inline bool read_deliver(GVariant* params, Deliver& out) {
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(kDeliverType))) return false;
  g_variant_get(params, "(&su&sb)", &out.token, &out.channel, &out.text, &out.json);
  return true;
}

// Application to module: a channel message whose text waits in a region of memory
// shared with the page's process, whose read-only descriptor comes with the
// region's first messages: the page load's token, the channel id, the region's
// number, the text's offset and length in it, whether the text is JSON.
inline constexpr const char* kDeliverShared = "zorva-deliver-shared";
inline constexpr const char* kDeliverSharedType = "(sutttb)";

struct DeliverShared {
  const char* token = nullptr;  // borrowed from the message
  guint32 channel = 0;
  guint64 region = 0;
  guint64 offset = 0;
  guint64 length = 0;
  gboolean json = FALSE;
};

inline GVariant* deliver_shared_params(const DeliverShared& d) {
  return g_variant_new(kDeliverSharedType, d.token, d.channel, d.region, d.offset, d.length,
                       d.json);
}

inline bool read_deliver_shared(GVariant* params, DeliverShared& out) {
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(kDeliverSharedType))) return false;
  g_variant_get(params, "(&sutttb)", &out.token, &out.channel, &out.region, &out.offset,
                &out.length, &out.json);
  return true;
}

// The module's replies to a delivery: the page took the text in (or failed to, which
// ends the delivery just the same), or the message could not be read.
inline constexpr const char* kDelivered = "zorva-delivered";
inline constexpr const char* kRefused = "zorva-refused";

// Application to module: the application let a shared region go (its number).
inline constexpr const char* kDropRegion = "zorva-drop-region";
inline constexpr const char* kDropRegionType = "(t)";

inline GVariant* drop_region_params(guint64 region) {
  return g_variant_new(kDropRegionType, region);
}

inline bool read_drop_region(GVariant* params, guint64& region) {
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(kDropRegionType))) return false;
  g_variant_get(params, kDropRegionType, &region);
  return true;
}

}  // namespace zorva::wire
