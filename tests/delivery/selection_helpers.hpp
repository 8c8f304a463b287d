#pragma once
// The selection protocol's pieces that the test programs taking part in it
// share: hearing of each change of the clipboard's owner, and answering a
// request.
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace qm::test {

// A window of its own on `display` that hears of every change of the
// clipboard's owner, as XFixes events from `event_base` on.
struct OwnerChanges {
  Window window = None;
  int event_base = 0;
};

inline OwnerChanges hear_owner_changes(Display* display, Atom clipboard) {
  OwnerChanges changes;
  changes.window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(display, changes.window, PropertyChangeMask);
  int error_base = 0;
  XFixesQueryExtension(display, &changes.event_base, &error_base);
  XFixesSelectSelectionInput(display, changes.window, clipboard, XFixesSetSelectionOwnerNotifyMask);
  XSync(display, False);
  return changes;
}

// Tells the requestor that its answer is in `property` (None: refused).
inline void answer_request(Display* display, const XSelectionRequestEvent& request, Atom property) {
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.requestor = request.requestor;
  reply.selection = request.selection;
  reply.target = request.target;
  reply.property = property;
  reply.time = request.time;
  XSendEvent(display, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
}

}  // namespace qm::test
