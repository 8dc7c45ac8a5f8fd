// For test and benchmark programs that drive real web views: the text a page's
// script gives back, as the two asynchronous ways of running script report it.
#pragma once

#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <future>
#include <memory>
#include <string>

#include "platform/result.hpp"

namespace zorva::testing {

using TextPromise = std::promise<Result<std::string>>;

inline Result<std::string> page_text(JSCValue* v, GError* err) {
  if (!v) {
    std::string why = std::string("the script failed: ") + (err ? err->message : "?");
    if (err) g_error_free(err);
    return make_error(why);
  }
  Result<std::string> out = make_error("the script's value is not a text");
  if (jsc_value_is_string(v)) {
    char* s = jsc_value_to_string(v);
    out = std::string(s ? s : "");
    g_free(s);
  }
  g_object_unref(v);
  return out;
}

// Callbacks for webkit_web_view_evaluate_javascript and
// webkit_web_view_call_async_javascript_function; user data: a new
// std::shared_ptr<TextPromise>, which the callback deletes.
inline void on_evaluated_text(GObject* source, GAsyncResult* res, gpointer data) {
  std::unique_ptr<std::shared_ptr<TextPromise>> done(
      static_cast<std::shared_ptr<TextPromise>*>(data));
  GError* err = nullptr;
  JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &err);
  (*done)->set_value(page_text(v, err));
}

inline void on_called_text(GObject* source, GAsyncResult* res, gpointer data) {
  std::unique_ptr<std::shared_ptr<TextPromise>> done(
      static_cast<std::shared_ptr<TextPromise>*>(data));
  GError* err = nullptr;
  JSCValue* v =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &err);
  (*done)->set_value(page_text(v, err));
}

}  // namespace zorva::testing
