"""Many terminal panel tabs streaming at once: 20 tabs of one project page, each
running `yes` in a real bash, while the page keeps up. Each tab's reader keeps up to
1 MiB waiting for the page, so every channel has its four deliveries on their way
at a time; 20 x 4 is more than one page may hold unsettled (64), and none of the
tabs may be dropped and attached again for it. The lines are long ones, which the
emulators take in quickly: the page keeps up, also on a loaded machine."""
import json
import time
import unittest

import test_panel
from harness import wait_until

TABS_WANTED = 20
YES = "yes 0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz\r"


class PanelStreamsTest(test_panel.PanelTest):
    def test_twenty_streaming_tabs_are_never_dropped(self):
        app, page = self.start()
        self.toggle(app, page)
        wait_until(lambda: len(self.tabs(app, page)) == 1, what="the first tab")
        # The rest with the new-tab key, as a user opens them.
        for n in range(2, TABS_WANTED + 1):
            self.click(app, page, "#zorva-term .mt-key")
            wait_until(lambda: len(self.tabs(app, page)) == n, what=f"tab {n}")
        ids = [t["id"] for t in self.tabs(app, page)]
        self.assertEqual(len(ids), TABS_WANTED)
        wait_until(lambda: {a["id"] for a in self.calls(app, page, "zorva_term_attach")} >= set(ids),
                   what="every tab attached")

        for sid in ids:
            args = "{id: %d, data: %s}" % (sid, json.dumps(YES))
            self.assertEqual(self.call(app, page, "zorva_term_input", args), {"ok": None})
        # Streams run for fifteen of the panel's list refreshes (every 1.5 s); the
        # front tab must draw meanwhile, so the page keeps up.
        lists = len(self.calls(app, page, "zorva_term_list"))
        started = time.time()
        wait_until(lambda: len(self.calls(app, page, "zorva_term_list")) >= lists + 15, timeout=120,
                   what="fifteen list refreshes while the tabs stream")
        streamed = time.time() - started
        self.wait_rows(app, page, "0123456789abcdef")
        attaches = {}
        for a in self.calls(app, page, "zorva_term_attach"):
            attaches[a["id"]] = attaches.get(a["id"], 0) + 1
        print(f"\n{TABS_WANTED} tabs running yes for {streamed:.1f} s: attaches per tab {attaches}")
        for sid in ids:
            self.call(app, page, "zorva_term_input", "{id: %d, data: '\\u0003'}" % sid)
        self.assertEqual(attaches, {sid: 1 for sid in ids}, "a tab was dropped and attached again")
        self.assertEqual(self.page_errors(), [])
        self.assertIsNone(app.proc.poll())


def load_tests(loader, tests, pattern):
    """Only this file's own case: the panel's cases it inherits run in test_panel."""
    return loader.loadTestsFromNames(
        [f"{__name__}.PanelStreamsTest.test_twenty_streaming_tabs_are_never_dropped"])


if __name__ == "__main__":
    unittest.main()
