// The page bridge's road to the application in the page's process.
#pragma once

typedef struct _WebKitWebExtension WebKitWebExtension;

// Offers each page's main frame the bridge's post function, from now on.
void zorva_page_calls_initialize(WebKitWebExtension* extension);
