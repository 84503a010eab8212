// Paste.scpt: presses the paste keys for the window that has the keyboard,
// through the X server's test extension, as if the user typed them. Tavlo runs
// it once it has put the clippings on the clipboard and made the window the
// user worked in active again, with the name of the keys that window pastes
// with ("ctrl+v", "ctrl+shift+v" or "shift+insert"; none: Ctrl+V).
//
// The keys are found in the server's keyboard mapping, so the paste works
// whatever the layout puts where. It waits until the server has handled the
// keys before it exits 0; without an X server, the extension or the keys it
// says why and exits 1, and with keys it does not know, 2.
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/desktop/PasteKeystroke.h"

namespace {

int fail(const char* why) {
    std::fprintf(stderr, "Paste.scpt: %s\n", why);
    return 1;
}

// The first key code whose keysyms (any group and level) hold one of the two.
xcb_keycode_t keyFor(const xcb_get_keyboard_mapping_reply_t& mapping, xcb_keycode_t first, xcb_keysym_t a,
                     xcb_keysym_t b) {
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(&mapping);
    const int perKey = mapping.keysyms_per_keycode;
    const int count = xcb_get_keyboard_mapping_keysyms_length(&mapping);
    if (perKey <= 0) return 0;
    // The first level of every key before the others: a key that gives the
    // symbol unshifted is the one a user presses.
    for (int level = 0; level < perKey; ++level)
        for (int i = level; i < count; i += perKey)
            if (syms[i] == a || syms[i] == b) return xcb_keycode_t(first + i / perKey);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    using desktop::PasteKeystroke;
    auto keys = argc > 1 ? PasteKeystroke::fromName(argv[1]) : PasteKeystroke::Keys::ControlV;
    if (argc > 2 || !keys) {
        std::fprintf(stderr, "usage: Paste.scpt [ctrl+v | ctrl+shift+v | shift+insert]\n");
        return 2;
    }
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return fail("no X display: DISPLAY is not set");
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> owner(connection, &xcb_disconnect);
    if (xcb_connection_has_error(connection)) return fail("cannot reach the X server at DISPLAY");
    const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(connection, &xcb_test_id);
    if (!xtest || !xtest->present) return fail("the X server has no XTEST extension");

    const xcb_setup_t* setup = xcb_get_setup(connection);
    const xcb_keycode_t first = setup->min_keycode;
    std::unique_ptr<xcb_get_keyboard_mapping_reply_t, decltype(&std::free)> mapping(
        xcb_get_keyboard_mapping_reply(
            connection, xcb_get_keyboard_mapping(connection, first, uint8_t(setup->max_keycode - first + 1)), nullptr),
        &std::free);
    if (!mapping) return fail("cannot read the keyboard mapping");
    std::vector<xcb_keycode_t> pressed;
    for (const PasteKeystroke::Key& key : PasteKeystroke::keysToPress(*keys)) {
        pressed.push_back(keyFor(*mapping, first, key.keysym, key.alternative));
        if (!pressed.back()) return fail("the keyboard mapping lacks a key the paste presses");
    }
    for (xcb_keycode_t key : pressed)
        xcb_test_fake_input(connection, XCB_KEY_PRESS, key, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    for (auto key = pressed.rbegin(); key != pressed.rend(); ++key)
        xcb_test_fake_input(connection, XCB_KEY_RELEASE, *key, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    // A round trip: the server has handled the keys once it answers.
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    if (xcb_connection_has_error(connection)) return fail("the X server closed the connection");
    return 0;
}
