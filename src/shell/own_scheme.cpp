/*
 * Serves the shell's own scheme: each request's path is cut out of its URI, resolved against the
 * application's embedded assets, and answered with those bytes and their media type, or with a
 * not-found error. register_own_scheme installs the handler with the Application as its data, so
 * that object must outlive the web context.
 */
#include "shell/own_scheme.hpp"

#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <cstring>

#include "shell/application.hpp"

namespace zorva::shell {

namespace {

void serve(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<Application*>(data);
  // The path as requested, without query or fragment.
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  // Everything after the scheme's colon; with no colon, find gives npos, which wraps to 0 when
  // incremented, so the whole URI is kept.
  std::string_view rest = uri.substr(uri.find(':') + 1);
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    auto slash = rest.find_first_of("/?#");
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  rest = rest.substr(0, rest.find_first_of("?#"));

  auto answer = resolve_scheme_path(app->context().assets, rest);
  if (!answer) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  // The bytes move to the heap and the GBytes deletes that vector when its last reference goes, so
  // the stream may outlive this call.
  auto* heap = new std::vector<std::uint8_t>(std::move(answer->bytes));
  GBytes* bytes = g_bytes_new_with_free_func(
      heap->data(), heap->size(),
      [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, heap);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  std::string type = answer->media_type;
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

void register_own_scheme(WebKitWebContext* ctx, Application& app) {
  webkit_web_context_register_uri_scheme(ctx, kOwnScheme, serve, &app, nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
  // Embedded pages count as a secure, standard origin so their scripts and
  // relative addresses behave as on any web page.
  webkit_security_manager_register_uri_scheme_as_secure(sec, kOwnScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kOwnScheme);
}

}  // namespace zorva::shell
