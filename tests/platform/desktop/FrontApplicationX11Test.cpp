// The front application on a real X server: windows made here carry the
// hints a window manager and toolkits set, and the root window names the
// active window and the managed ones as a window manager would.

#include <gtest/gtest.h>

#include <QGuiApplication>

#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "platform/desktop/X11FrontApplication.h"
#include "tests/support/TempHome.h"
#include "tests/support/RequireDisplay.h"

namespace {

namespace fs = std::filesystem;

// Each test gets a temporary home holding two entries, its own X connection for creating windows
// and writing root properties, and the X11FrontApplication under test.
class FrontApplicationX11Test : public ::testing::Test {
protected:
    void SetUp() override {
        // Tests are skipped, not failed, when no X display is available.
        TAVLO_SKIP_WITHOUT_DISPLAY(qGuiApp, "needs an X server (DISPLAY is not set)");
        // Only this test's entries: no system folder takes part.
        if (const char* dirs = std::getenv("XDG_DATA_DIRS")) savedDirs_ = dirs;
        ::setenv("XDG_DATA_DIRS", (home_.root() / "none").c_str(), 1);
        // Only the user data folder under the temporary home holds entries. XDG_DATA_DIRS points
        // at a folder that is never created.
        fs::path apps = home_.dataHome() / "applications";
        fs::create_directories(apps);
        // The Editor entry is reached through StartupWMClass, which matches the window class
        // "Example-editor". The Viewer entry has no StartupWMClass and is reached only through the
        // window's application id.
        std::ofstream(apps / "org.example.Editor.desktop")
            << "[Desktop Entry]\nType=Application\nName=Example Editor\nStartupWMClass=Example-editor\n";
        std::ofstream(apps / "org.example.Viewer.desktop") << "[Desktop Entry]\nType=Application\nName=Viewer\n";

        // A null display name makes xcb use DISPLAY.
        c_ = xcb_connect(nullptr, nullptr);
        ASSERT_FALSE(xcb_connection_has_error(c_));
        // Takes the root window of the first screen the server lists.
        root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
        // Opened only after the entry folders and XDG_DATA_DIRS are set up.
        app_ = desktop::X11FrontApplication::open();
        ASSERT_TRUE(app_);
    }
    void TearDown() override {
        // A skip in SetUp returns before connecting and leaves c_ null, so there is nothing to
        // undo.
        if (!c_) return;
        // Root properties live on the server beyond this test, so they are emptied to keep one
        // test's windows out of the next.
        setRootWindows("_NET_ACTIVE_WINDOW", {});
        setRootWindows("_NET_CLIENT_LIST", {});
        xcb_disconnect(c_);
        // Restores the saved value. A variable that was set but empty is not told apart from an
        // absent one and ends up unset.
        if (savedDirs_.empty()) ::unsetenv("XDG_DATA_DIRS");
        else ::setenv("XDG_DATA_DIRS", savedDirs_.c_str(), 1);
    }

    // Interns with only_if_exists 0, so a name unknown to the server is created; the call waits
    // for the reply.
    xcb_atom_t atom(const char* name) {
        auto* reply = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, uint16_t(std::strlen(name)), name), nullptr);
        xcb_atom_t a = reply->atom;
        std::free(reply);
        return a;
    }
    // The change is only queued; setRootWindows and roundTrip wait until the server has applied
    // it.
    void set(xcb_window_t w, const char* property, xcb_atom_t type, uint8_t format, const void* data, uint32_t n) {
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom(property), type, format, n, data);
    }
    // Makes a 10x10 child of the root that is never mapped. It carries WM_CLASS, an optional
    // _GTK_APPLICATION_ID, and this process's pid unless withPid is false, which marks it as one
    // of this application's own windows.
    xcb_window_t window(const std::string& instance, const std::string& wmClass, const char* gtkID = nullptr,
                        bool withPid = true) {
        xcb_window_t w = xcb_generate_id(c_);
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, root_, 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          XCB_COPY_FROM_PARENT, 0, nullptr);
        // WM_CLASS holds two NUL-terminated strings. Appending '\0' as a char keeps it in the
        // std::string, so "editor" and "Example-editor" give 22 bytes.
        std::string classes = instance + '\0' + wmClass + '\0';
        set(w, "WM_CLASS", XCB_ATOM_STRING, 8, classes.data(), uint32_t(classes.size()));
        if (gtkID) set(w, "_GTK_APPLICATION_ID", atom("UTF8_STRING"), 8, gtkID, uint32_t(std::strlen(gtkID)));
        uint32_t pid = uint32_t(::getpid());
        if (withPid) set(w, "_NET_WM_PID", XCB_ATOM_CARDINAL, 32, &pid, 1);
        return w;
    }
    // An empty list writes a property of length zero; it does not delete the property.
    void setRootWindows(const char* property, const std::vector<xcb_window_t>& windows) {
        set(root_, property, XCB_ATOM_WINDOW, 32, windows.data(), uint32_t(windows.size()));
        roundTrip();
    }
    // The server answers GetInputFocus only after handling every earlier request on this
    // connection. Once this returns, the properties are in place before the application under test
    // reads them.
    void roundTrip() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

    testsupport::TempHome home_;
    std::string savedDirs_;
    xcb_connection_t* c_ = nullptr;
    xcb_window_t root_ = 0;
    std::unique_ptr<desktop::X11FrontApplication> app_;
};

TEST_F(FrontApplicationX11Test, NoActiveWindowIsNoApplication) {
    // Both an empty _NET_ACTIVE_WINDOW and one holding None must give no application.
    setRootWindows("_NET_ACTIVE_WINDOW", {});
    EXPECT_FALSE(app_->activeApplication());
    setRootWindows("_NET_ACTIVE_WINDOW", {XCB_NONE});
    EXPECT_FALSE(app_->activeApplication());
}

TEST_F(FrontApplicationX11Test, TheActiveWindowsEntryNamesItsApplication) {
    struct Row {
        const char* name;
        xcb_window_t window;
        desktop::AppIdentity expected;
    };
    const int64_t pid = ::getpid();
    // The expected identity is id, name and pid. Without a matching entry the id is the
    // application id if one is set, otherwise the class, and the name is the class. A window
    // without _NET_WM_PID gives pid 0.
    const Row rows[] = {
        {"startup class", window("editor", "Example-editor"), {"org.example.Editor", "Example Editor", pid}},
        {"application id", window("viewer", "Viewer", "org.example.Viewer"), {"org.example.Viewer", "Viewer", pid}},
        {"no entry: the window's names", window("paint", "Paint", nullptr, false), {"Paint", "Paint", 0}},
        {"no entry, an application id", window("x", "X", "com.example.Gone"), {"com.example.Gone", "X", pid}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        setRootWindows("_NET_ACTIVE_WINDOW", {r.window});
        auto app = app_->activeApplication();
        ASSERT_TRUE(app);
        EXPECT_EQ(*app, r.expected);
    }
}

TEST_F(FrontApplicationX11Test, RunningApplicationsAreTheManagedWindowsOnce) {
    // a and b share one class, so the Editor should appear once. The order follows the client
    // list.
    xcb_window_t a = window("editor", "Example-editor"), b = window("editor", "Example-editor"),
                 v = window("viewer", "Viewer", "org.example.Viewer");
    setRootWindows("_NET_CLIENT_LIST", {a, b, v});
    auto running = app_->runningApplications();
    ASSERT_EQ(running.size(), 2u);
    EXPECT_EQ(running[0].bundleIdentifier, "org.example.Editor");
    EXPECT_EQ(running[1].bundleIdentifier, "org.example.Viewer");
    EXPECT_EQ(app_->runningApplicationsWithBundleIdentifier("org.example.Viewer").size(), 1u);
    EXPECT_TRUE(app_->runningApplicationsWithBundleIdentifier("com.pilotmoon.popclip").empty());
}

// ids lists the bundle identifiers that runningApplications returns, in order.
TEST_F(FrontApplicationX11Test, RunningApplicationsFollowTheClientListsChanges) {
    auto ids = [this] {
        std::vector<std::string> out;
        for (const auto& app : app_->runningApplications()) out.push_back(app.bundleIdentifier);
        return out;
    };
    xcb_window_t a = window("editor", "Example-editor");
    setRootWindows("_NET_CLIENT_LIST", {a});
    EXPECT_EQ(ids(), std::vector<std::string>{"org.example.Editor"});
    xcb_window_t v = window("viewer", "Viewer", "org.example.Viewer");
    setRootWindows("_NET_CLIENT_LIST", {a, v});
    EXPECT_EQ(ids(), (std::vector<std::string>{"org.example.Editor", "org.example.Viewer"}));
    // Between changes of the list the windows are not asked again.
    std::string classes = std::string("paint") + '\0' + "Paint" + '\0';
    set(a, "WM_CLASS", XCB_ATOM_STRING, 8, classes.data(), uint32_t(classes.size()));
    // The class change has surely reached the server here, so an unchanged answer shows that
    // results are kept until the client list changes.
    roundTrip();
    EXPECT_EQ(ids(), (std::vector<std::string>{"org.example.Editor", "org.example.Viewer"}));
    // Dropping a from the list removes the Editor even though its window still exists.
    setRootWindows("_NET_CLIENT_LIST", {v});
    EXPECT_EQ(ids(), std::vector<std::string>{"org.example.Viewer"});
}

// A window of another process: the pid of init, never this test's.
TEST_F(FrontApplicationX11Test, TheLastForeignWindowIsRememberedWhileOursIsActive) {
    // The helper gives windows this process's pid, which marks them as ours. Overwriting it with 1
    // makes editor and viewer foreign.
    const uint32_t otherPid = 1;
    xcb_window_t editor = window("editor", "Example-editor"), viewer = window("viewer", "Viewer", "org.example.Viewer");
    xcb_window_t ours = window("tavlo", "Tavlo");
    set(editor, "_NET_WM_PID", XCB_ATOM_CARDINAL, 32, &otherPid, 1);
    set(viewer, "_NET_WM_PID", XCB_ATOM_CARDINAL, 32, &otherPid, 1);
    EXPECT_FALSE(app_->lastForeignApplication()) << "nothing seen: this application is the front one";
    EXPECT_FALSE(app_->lastForeignWindowClaims());

    // Our own window being active leaves no foreign application.
    setRootWindows("_NET_ACTIVE_WINDOW", {ours});
    EXPECT_FALSE(app_->lastForeignApplication());
    setRootWindows("_NET_ACTIVE_WINDOW", {editor});
    ASSERT_TRUE(app_->lastForeignApplication());
    // Once ours is active again, the editor seen before is still reported.
    setRootWindows("_NET_ACTIVE_WINDOW", {ours});
    auto last = app_->lastForeignApplication();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->bundleIdentifier, "org.example.Editor");
    // What its window says of itself tells the keys a paste presses there.
    auto claims = app_->lastForeignWindowClaims();
    ASSERT_TRUE(claims);
    EXPECT_EQ(claims->wmInstance, "editor");
    EXPECT_EQ(claims->wmClass, "Example-editor");
    EXPECT_EQ(claims->window, editor) << "the window whose client a paste lends PRIMARY to";

    // The watch notes a foreign window that was active while nobody asked
    // (for a moment a person could not switch faster than).
    setRootWindows("_NET_ACTIVE_WINDOW", {viewer});
    // The viewer is active only while nothing is being asked. The pause gives the application's
    // watch time to see it before ours takes over.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    setRootWindows("_NET_ACTIVE_WINDOW", {ours});
    last = app_->lastForeignApplication();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->bundleIdentifier, "org.example.Viewer");
    claims = app_->lastForeignWindowClaims();
    ASSERT_TRUE(claims);
    EXPECT_EQ(claims->wmClass, "Viewer");
    // The claims now describe the viewer, including its GTK application id.
    EXPECT_EQ(claims->applicationID, "org.example.Viewer");
}

// The root's hint outlives a window when the window manager stopped before
// it heard of the window's end, and X gives a gone window's id to a later
// window (of a later client, or here of the same one): a window that is gone
// is no foreign window, and one that became active is asked what it is even
// under an id seen before.
TEST_F(FrontApplicationX11Test, AGoneWindowIsNoneAndAnIdUsedAgainIsAskedAgain) {
    const uint32_t otherPid = 1;
    xcb_window_t ours = window("tavlo", "Tavlo");
    xcb_window_t gone = window("editor", "Example-editor");
    // The window is destroyed before the root names it, so the hint points at a window that no
    // longer exists.
    xcb_destroy_window(c_, gone);
    setRootWindows("_NET_ACTIVE_WINDOW", {gone});
    EXPECT_FALSE(app_->lastForeignWindowClaims()) << "a window that is gone";
    setRootWindows("_NET_ACTIVE_WINDOW", {ours});

    // A terminal opened later gets the gone window's id.
    std::string classes = std::string("xterm") + '\0' + "XTerm" + '\0';
    // Creates a new window under the destroyed window's id, with an xterm class and a foreign pid.
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, gone, root_, 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    set(gone, "WM_CLASS", XCB_ATOM_STRING, 8, classes.data(), uint32_t(classes.size()));
    set(gone, "_NET_WM_PID", XCB_ATOM_CARDINAL, 32, &otherPid, 1);
    setRootWindows("_NET_ACTIVE_WINDOW", {gone});
    // The id that gave no claims while it was gone gives claims now, so the earlier empty result
    // was not remembered for it.
    ASSERT_TRUE(app_->lastForeignWindowClaims());
    setRootWindows("_NET_ACTIVE_WINDOW", {ours});
    auto claims = app_->lastForeignWindowClaims();
    ASSERT_TRUE(claims);
    EXPECT_EQ(claims->wmClass, "XTerm");
    EXPECT_EQ(claims->window, gone);

    // Once more under the same id, now another program's window.
    xcb_destroy_window(c_, gone);
    // A third window under the same id, with the editor's class. Its claims and its entry must
    // come from this window, not from the XTerm seen before under that id.
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, gone, root_, 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    classes = std::string("editor") + '\0' + "Example-editor" + '\0';
    set(gone, "WM_CLASS", XCB_ATOM_STRING, 8, classes.data(), uint32_t(classes.size()));
    set(gone, "_NET_WM_PID", XCB_ATOM_CARDINAL, 32, &otherPid, 1);
    setRootWindows("_NET_ACTIVE_WINDOW", {gone});
    ASSERT_TRUE(app_->lastForeignWindowClaims());
    setRootWindows("_NET_ACTIVE_WINDOW", {ours});
    claims = app_->lastForeignWindowClaims();
    ASSERT_TRUE(claims);
    EXPECT_EQ(claims->wmClass, "Example-editor");
    auto last = app_->lastForeignApplication();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->bundleIdentifier, "org.example.Editor");
}

TEST_F(FrontApplicationX11Test, ActivatingAsksTheWindowManagerAndWaitsUntilItIsActive) {
    const uint32_t otherPid = 1;
    xcb_window_t editor = window("editor", "Example-editor"), ours = window("tavlo", "Tavlo");
    set(editor, "_NET_WM_PID", XCB_ATOM_CARDINAL, 32, &otherPid, 1);
    // Nothing foreign has been seen yet, so the call fails without asking anyone.
    EXPECT_FALSE(app_->activateLastForeignWindow()) << "no foreign window";
    setRootWindows("_NET_ACTIVE_WINDOW", {editor});
    ASSERT_TRUE(app_->lastForeignApplication());
    setRootWindows("_NET_ACTIVE_WINDOW", {ours});

    // Without a window manager nobody answers: false once the wait is over.
    EXPECT_FALSE(app_->activateLastForeignWindow());

    // A window manager of the test's own: it makes the asked window active.
    xcb_connection_t* wm = xcb_connect(nullptr, nullptr);
    ASSERT_FALSE(xcb_connection_has_error(wm));
    // Only one client can select SubstructureRedirect on the root. An error means a real window
    // manager holds it and the test cannot play one.
    uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT;
    auto* error = xcb_request_check(wm, xcb_change_window_attributes_checked(wm, root_, XCB_CW_EVENT_MASK, &mask));
    ASSERT_FALSE(error) << "another window manager runs";
    xcb_atom_t active = atom("_NET_ACTIVE_WINDOW");
    std::vector<uint32_t> asked;
    // Plays the window manager. It waits for a _NET_ACTIVE_WINDOW client message, records the
    // window asked for, data32[0] (the EWMH source indication) and data32[2] (the requester's
    // active window), sets the root hint to that window, then stops.
    std::thread manager([&] {
        while (xcb_generic_event_t* event = xcb_wait_for_event(wm)) {
            bool done = false;
            // Masking with 0x7F clears the bit X sets on events delivered through SendEvent, which
            // is how client messages sent to the root arrive.
            if ((event->response_type & 0x7F) == XCB_CLIENT_MESSAGE) {
                auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
                if (message->type == active) {
                    asked = {message->window, message->data.data32[0], message->data.data32[2]};
                    xcb_change_property(wm, XCB_PROP_MODE_REPLACE, root_, active, XCB_ATOM_WINDOW, 32, 1,
                                        &message->window);
                    xcb_flush(wm);
                    done = true;
                }
            }
            std::free(event);
            if (done) break;
        }
    });
    // Runs on this thread while the manager thread answers; the join waits until the manager has
    // handled one request.
    bool activated = app_->activateLastForeignWindow();
    manager.join();
    xcb_disconnect(wm);
    EXPECT_TRUE(activated);
    // The editor is asked for with source indication 2 (a pager, in EWMH terms), and ours is named
    // as the active window.
    EXPECT_EQ(asked, (std::vector<uint32_t>{editor, 2, ours}));
}

}  // namespace
