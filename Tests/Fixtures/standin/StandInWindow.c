// A window for the frontmost-application tests: made active on the display, with the _NET_WM_PID,
// WM_CLASS and _GTK_APPLICATION_ID it is told to claim ("-" leaves one out; the pid "self" is its own).
// Writes "ready" once the server has all of it, and keeps the window until its input ends.
//     StandInWindow <pid|self|-> <wm-instance|-> <wm-class|-> <gtk-application-id|->

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <xcb/xcb.h>

static xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, (uint16_t)strlen(name), name), NULL);
    xcb_atom_t value = reply ? reply->atom : XCB_ATOM_NONE;
    free(reply);
    return value;
}

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    xcb_connection_t* connection = xcb_connect(NULL, NULL);
    if (xcb_connection_has_error(connection)) return 1;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    xcb_window_t window = xcb_generate_id(connection);
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 100, 100, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, NULL);
    if (strcmp(argv[1], "-") != 0) {
        uint32_t pid =
            strcmp(argv[1], "self") == 0 ? (uint32_t)getpid() : (uint32_t)strtoul(argv[1], NULL, 10);
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, atom(connection, "_NET_WM_PID"),
                            XCB_ATOM_CARDINAL, 32, 1, &pid);
    }
    if (strcmp(argv[2], "-") != 0 || strcmp(argv[3], "-") != 0) {
        char classes[512];
        const char* instance = strcmp(argv[2], "-") ? argv[2] : "";
        const char* class = strcmp(argv[3], "-") ? argv[3] : "";
        int length = snprintf(classes, sizeof classes, "%s%c%s", instance, 0, class) + 1;
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                            (uint32_t)length, classes);
    }
    if (strcmp(argv[4], "-") != 0)
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window,
                            atom(connection, "_GTK_APPLICATION_ID"), atom(connection, "UTF8_STRING"), 8,
                            (uint32_t)strlen(argv[4]), argv[4]);
    xcb_map_window(connection, window);
    // No window manager runs on the test display: the window says itself that it is the active one.
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, screen->root,
                        atom(connection, "_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 32, 1, &window);
    free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), NULL)); // a round trip
    printf("ready\n");
    fflush(stdout);
    char buffer[64];
    while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    xcb_disconnect(connection);
    return 0;
}
