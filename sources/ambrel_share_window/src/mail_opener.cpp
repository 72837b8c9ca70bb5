#include "ambrel_share_window/mail_opener.hpp"

#include <QDesktopServices>
#include <QProcess>

#include <memory>
#include <utility>

namespace ambrel_share_window {

void open_mail_through_desktop(const QUrl& link, std::function<void(bool opened)> done) {
  auto* query = new QProcess;
  auto answered = std::make_shared<bool>(false);
  auto answer = [query, link, answered, done = std::move(done)](bool handler_known_missing) {
    if (*answered) return;
    *answered = true;
    query->deleteLater();
    done(!handler_known_missing && QDesktopServices::openUrl(link));
  };
  QObject::connect(query, &QProcess::finished, query, [query, answer](int code, QProcess::ExitStatus status) {
    const bool none = status == QProcess::NormalExit && code == 0 && query->readAllStandardOutput().trimmed().isEmpty();
    answer(none);
  });
  QObject::connect(query, &QProcess::errorOccurred, query, [answer](QProcess::ProcessError error) {
    // Not installed or not startable: Qt's opening decides.
    if (error == QProcess::FailedToStart) answer(false);
  });
  query->start("xdg-mime", {"query", "default", "x-scheme-handler/mailto"}, QIODevice::ReadOnly);
}

}  // namespace ambrel_share_window
