// The page bridge's native side: installs the bridge scripts in a web view, takes
// the calls the page module hands over from its main frame, hands each page load a fresh invoke
// key, checks each call (key, name, access table), reads its body within bounds and routes it, in
// the page's order, to the shell's own modules or to the application's command handler.
#pragma once

typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace zorva::shell {

class Application;
struct WindowState;

// Adds the page-API scripts (first, before the window's own scripts) to the
// content manager of the window's web view.
void install_page_bridge(Application& app, WindowState& st, WebKitUserContentManager* ucm);

// Takes the bridge's calls from the window's web view, once it is made.
void connect_page_bridge(WindowState& st);

// A load committed in the window's web view: the old page's invoke key stops
// working, and the next page's bridge may ask for a key of its own.
void page_committed(WindowState& st);

}  // namespace zorva::shell
