#pragma once
// Hands a mailto: link to the desktop's mail program and says whether one
// took it. xdg-open reports a mailto: link as opened even when no program
// claims such links (the failure comes later, unseen), so the desktop's
// default handler is asked first (xdg-mime); none set, or no way to ask, is a
// failure. Otherwise xdg-open starts the handler on its own.
//
// The link holds an invitation, a secret: what the tools print goes nowhere
// (never to this program's standard error or log), and nothing here logs it.
// Only the mail program's command line carries it, as handing a mail over
// does on every desktop.
//
// Threads: main thread; `done` is called there once, after open_mail returns.

#include <QUrl>

#include <functional>

namespace ambrel_share_window {

/// Opens `link` in a mail program and calls `done` with whether one took it.
using MailOpener = std::function<void(const QUrl& link, std::function<void(bool opened)> done)>;

/// The desktop's mail program, as described above.
void open_mail_through_desktop(const QUrl& link, std::function<void(bool opened)> done);

}  // namespace ambrel_share_window
