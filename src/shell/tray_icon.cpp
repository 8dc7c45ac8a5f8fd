#include "shell/tray_icon.hpp"

#include <dlfcn.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "shell/application.hpp"

namespace zorva::shell {

namespace {

// The part of the indicator library's interface that the tray uses, declared here
// because the library is only opened at run time. Its objects are GObjects.
using IndicatorNew = GObject* (*)(const char* id, const char* icon_name, int category);
using IndicatorSetStatus = void (*)(GObject* self, int status);
using IndicatorSetMenu = void (*)(GObject* self, GtkMenu* menu);
using IndicatorSetThemePath = void (*)(GObject* self, const char* path);
using IndicatorSetIconFull = void (*)(GObject* self, const char* icon_name, const char* desc);
constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

struct IndicatorApi {
  IndicatorNew make = nullptr;
  IndicatorSetStatus set_status = nullptr;
  IndicatorSetMenu set_menu = nullptr;
  IndicatorSetThemePath set_theme_path = nullptr;
  IndicatorSetIconFull set_icon_full = nullptr;
};

template <class F>
Result<void> find_symbol(void* lib, const char* name, F& out) {
  out = reinterpret_cast<F>(dlsym(lib, name));
  if (!out) return make_error(std::string("the indicator library has no ") + name);
  return {};
}

Result<IndicatorApi> open_indicator_library(const std::string& file) {
  // Never closed: the tray it makes lives as long as the process.
  void* lib = dlopen(file.c_str(), RTLD_LAZY);
  if (!lib) {
    const char* why = dlerror();
    return make_error("cannot load " + file + ": " + (why ? why : "unknown error"));
  }
  IndicatorApi api;
  for (auto r : {find_symbol(lib, "app_indicator_new", api.make),
                 find_symbol(lib, "app_indicator_set_status", api.set_status),
                 find_symbol(lib, "app_indicator_set_menu", api.set_menu),
                 find_symbol(lib, "app_indicator_set_icon_theme_path", api.set_theme_path),
                 find_symbol(lib, "app_indicator_set_icon_full", api.set_icon_full)}) {
    if (!r) return r.failure();
  }
  return api;
}

// Decodes the PNG to check it; only an 8-bit RGBA image is taken.
Result<void> check_rgba(std::span<const unsigned char> png) {
  GError* err = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &err);
  if (loader && gdk_pixbuf_loader_write(loader, png.data(), png.size(), &err) &&
      gdk_pixbuf_loader_close(loader, &err)) {
    GdkPixbuf* pix = gdk_pixbuf_loader_get_pixbuf(loader);
    bool rgba = pix && gdk_pixbuf_get_has_alpha(pix) && gdk_pixbuf_get_n_channels(pix) == 4 &&
                gdk_pixbuf_get_bits_per_sample(pix) == 8;
    g_object_unref(loader);
    if (!rgba) return make_error("the tray icon is not an RGBA image");
    return {};
  }
  std::string why = err ? err->message : "cannot decode the tray icon";
  if (err) g_error_free(err);
  if (loader) {
    gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
  }
  return make_error("the tray icon: " + why);
}

// Whether the file holds exactly these bytes (it is small: read whole).
bool holds_bytes(const std::string& path, std::span<const unsigned char> bytes) {
  gchar* contents = nullptr;
  gsize size = 0;
  if (!g_file_get_contents(path.c_str(), &contents, &size, nullptr)) return false;
  bool same = size == bytes.size() && std::memcmp(contents, bytes.data(), size) == 0;
  g_free(contents);
  return same;
}

// Writes the image as <folder>/<name>.png, replacing the file whole, so two
// instances writing it at once never show half an image. A file that holds the
// image already (the last start left it) is left as it is.
Result<void> write_png(std::span<const unsigned char> png, const std::string& folder,
                       const std::string& name) {
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) {
    return make_error("cannot make " + folder + ": " + platform::os_error_text(errno));
  }
  std::string path = folder + "/" + name + ".png";
  if (holds_bytes(path, png)) return {};
  // Written beside it and renamed over it.
  GError* err = nullptr;
  if (!g_file_set_contents(path.c_str(), reinterpret_cast<const gchar*>(png.data()),
                           static_cast<gssize>(png.size()), &err)) {
    std::string why = err ? err->message : "cannot write the tray icon";
    if (err) g_error_free(err);
    return make_error(why);
  }
  return {};
}

// The indicator takes icons by name from a folder: the image goes into the user's
// run-time folder, else the cache folder, else the temporary folder (a name of the
// user's own there), under a name of the tray's id. A folder that cannot take it
// is no reason to go without a tray while another can.
Result<TrayIconFile> write_icon_file(std::span<const unsigned char> png, const std::string& id) {
  std::string name = id + "-icon";
  const std::string folders[] = {
      std::string(g_get_user_runtime_dir()) + "/" + id + "-tray",
      std::string(g_get_user_cache_dir()) + "/" + id + "-tray",
      std::string(g_get_tmp_dir()) + "/" + id + "-tray-" + std::to_string(::getuid()),
  };
  Error last = make_error("no folder for the tray icon");
  for (const auto& f : folders) {
    auto written = write_png(png, f, name);
    if (written) return TrayIconFile{f, name};
    last = written.failure();
  }
  return last;
}

struct ClickTarget {
  Application* app;
  std::shared_ptr<TrayClickHandler> handler;
  std::string id;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* t = static_cast<ClickTarget*>(data);
  try {
    if (*t->handler) (*t->handler)(*t->app, t->id);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ZORVA app: the tray item %s failed: %s\n", t->id.c_str(), e.what());
  } catch (...) {
    std::fprintf(stderr, "ZORVA app: the tray item %s failed\n", t->id.c_str());
  }
}

void free_click_target(gpointer data, GClosure*) {
  delete static_cast<ClickTarget*>(data);
}

Result<GtkWidget*> build_menu(Application& app, const std::vector<TrayMenuEntry>& entries,
                              const std::shared_ptr<TrayClickHandler>& handler) {
  GtkWidget* menu = gtk_menu_new();
  if (!menu) return make_error("cannot make the tray menu");
  g_object_ref_sink(menu);
  for (const auto& e : entries) {
    GtkWidget* item =
        e.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(e.label.c_str());
    if (!item) {
      g_object_unref(menu);
      return make_error("cannot make the tray menu entry " + e.label);
    }
    if (!e.separator) {
      g_signal_connect_data(item, "activate", G_CALLBACK(on_item_activate),
                            new ClickTarget{&app, handler, e.id}, free_click_target,
                            GConnectFlags(0));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
  return menu;
}

}  // namespace

std::optional<std::string> load_first_library(std::span<const char* const> file_names) {
  for (const char* name : file_names) {
    // Never closed: see the header.
    if (dlopen(name, RTLD_LAZY)) return std::string(name);
  }
  return std::nullopt;
}

Result<TrayIconFile> write_tray_icon(std::span<const unsigned char> png, const std::string& id) {
  if (auto checked = check_rgba(png); !checked) return checked.failure();
  // The checked bytes themselves: the indicator's host reads a PNG file, and
  // these are one already.
  return write_icon_file(png, id);
}

Result<void> TrayIconBuilder::build(Application& app) {
  auto api = open_indicator_library(library_);
  if (!api) return api.failure();

  auto handler = std::make_shared<TrayClickHandler>(on_click_);
  auto menu = build_menu(app, menu_, handler);
  if (!menu) return menu.failure();

  const std::string& folder = icon_.folder;
  const std::string& icon_name = icon_.name;
  GObject* indicator = api->make(id_.c_str(), icon_name.c_str(), kCategoryApplicationStatus);
  if (!indicator) {
    g_object_unref(*menu);
    return make_error("cannot make the tray " + id_);
  }
  // Where no tray host answers, the indicator falls back to a status icon, which
  // looks for this folder in GTK's default icon theme and, when it is not there,
  // reads past the end of that theme's folder list (a crash under the address
  // checker). With the folder already listed, that search ends where it should.
  if (GtkIconTheme* theme = gtk_icon_theme_get_default()) {
    gtk_icon_theme_append_search_path(theme, folder.c_str());
  }
  api->set_theme_path(indicator, folder.c_str());
  // An indicator item has no tooltip of its own; the text that hosts show for the
  // icon is its description. No title is set.
  api->set_icon_full(indicator, icon_name.c_str(), tooltip_.c_str());
  // The item answers no activation of its own, so hosts open its menu on a left
  // click as on a right one; there is no click handler on the icon itself.
  api->set_menu(indicator, GTK_MENU(*menu));
  g_object_unref(*menu);  // the indicator holds it now
  api->set_status(indicator, kStatusActive);
  // The indicator's reference is never let go: the application never changes or
  // removes its tray, which lives as long as the process.
  return {};
}

}  // namespace zorva::shell
