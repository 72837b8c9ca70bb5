#pragma once
// Hands a mailto: link to the desktop's mail program and says whether one
// took it. xdg-open reports a mailto: link as opened even when no program
// claims such links (the failure comes later, unseen), so the desktop's
// default handler is asked first (xdg-mime); none set is a failure. When that
// cannot be asked, the answer is Qt's opening of the link.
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
