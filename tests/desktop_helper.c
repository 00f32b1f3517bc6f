/* Plays a part on the X desktop of the window's desktop tests, until it is killed:
 *   desktop_helper silent-owner   takes the clipboard and the selection and never answers a
 *                                 request for them; prints "owner" once it holds both, then
 *                                 one line "request TARGET" for each request it ignores
 *   desktop_helper panel HEIGHT   a dock along the screen's bottom edge that reserves HEIGHT
 *                                 pixels, as a task bar does; prints "panel" once mapped
 *   desktop_helper close WINDOW   asks the window manager to close the window, as its close
 *                                 box does, and ends
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int silentOwner(Display* display) {
    Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
    XSetSelectionOwner(display, clipboard, window, CurrentTime);
    XSetSelectionOwner(display, XA_PRIMARY, window, CurrentTime);
    if (XGetSelectionOwner(display, clipboard) != window ||
        XGetSelectionOwner(display, XA_PRIMARY) != window) {
        fprintf(stderr, "desktop_helper: could not take the selections\n");
        return 1;
    }
    printf("owner\n");
    fflush(stdout);
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type != SelectionRequest)
            continue;
        char* target = XGetAtomName(display, event.xselectionrequest.target);
        printf("request %s\n", target ? target : "?");
        fflush(stdout);
        if (target)
            XFree(target);
    }
}

static int panel(Display* display, int height) {
    const int screen = DefaultScreen(display);
    const int width = DisplayWidth(display, screen);
    const int bottom = DisplayHeight(display, screen);
    Window window = XCreateSimpleWindow(display, RootWindow(display, screen), 0, bottom - height,
                                        (unsigned)width, (unsigned)height, 0, 0, 0);
    Atom type = XInternAtom(display, "_NET_WM_WINDOW_TYPE", False);
    Atom dock = XInternAtom(display, "_NET_WM_WINDOW_TYPE_DOCK", False);
    XChangeProperty(display, window, type, XA_ATOM, 32, PropModeReplace, (unsigned char*)&dock, 1);
    /* left, right, top, bottom, then the start and end of each edge's span */
    long strut[12] = {0, 0, 0, height, 0, 0, 0, 0, 0, 0, 0, width - 1};
    Atom partial = XInternAtom(display, "_NET_WM_STRUT_PARTIAL", False);
    XChangeProperty(display, window, partial, XA_CARDINAL, 32, PropModeReplace,
                    (unsigned char*)strut, 12);
    Atom plain = XInternAtom(display, "_NET_WM_STRUT", False);
    XChangeProperty(display, window, plain, XA_CARDINAL, 32, PropModeReplace,
                    (unsigned char*)strut, 4);
    XSelectInput(display, window, StructureNotifyMask);
    XMapWindow(display, window);
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == MapNotify) {
            printf("panel\n");
            fflush(stdout);
        }
    }
    return 0;
}

static int closeWindow(Display* display, Window window) {
    XEvent event;
    memset(&event, 0, sizeof event);
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "_NET_CLOSE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = CurrentTime;
    event.xclient.data.l[1] = 2; /* from a pager or task bar: a direct request of the user */
    XSendEvent(display, DefaultRootWindow(display), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XSync(display, False);
    return 0;
}

int main(int argc, char** argv) {
    Display* display = XOpenDisplay(NULL);
    if (!display) {
        fprintf(stderr, "desktop_helper: no X display\n");
        return 1;
    }
    int status = 2;
    if (argc == 2 && strcmp(argv[1], "silent-owner") == 0)
        status = silentOwner(display);
    else if (argc == 3 && strcmp(argv[1], "panel") == 0)
        status = panel(display, atoi(argv[2]));
    else if (argc == 3 && strcmp(argv[1], "close") == 0)
        status = closeWindow(display, (Window)strtoul(argv[2], NULL, 0));
    else
        fprintf(stderr, "usage: desktop_helper silent-owner | panel HEIGHT | close WINDOW\n");
    /* A sanitized build counts a display left open at exit as a leak. */
    XCloseDisplay(display);
    return status;
}
