/*
 * Asks xdg-mime which program handles mailto links and, only when it names one, starts xdg-open
 * with the link; the query runs asynchronously and its answer goes to `done`.
 */
#include "ambrel_share_window/mail_opener.hpp"

#include <QProcess>

#include <memory>
#include <utility>

namespace ambrel_share_window {

namespace {

// Starts xdg-open for `link` with its output dropped; whether it started.
bool open_detached(const QUrl& link) {
  QProcess opener;
  opener.setProgram("xdg-open");
  opener.setArguments({link.toString(QUrl::FullyEncoded)});
  opener.setStandardInputFile(QProcess::nullDevice());
  opener.setStandardOutputFile(QProcess::nullDevice());
  opener.setStandardErrorFile(QProcess::nullDevice());
  return opener.startDetached();
}

}  // namespace

void open_mail_through_desktop(const QUrl& link, std::function<void(bool opened)> done) {
  auto* query = new QProcess;
  // A failed start comes without `finished`, while other errors can come along with it; this
  // shared flag lets just the first answer call `done` and schedule the query's deletion.
  auto answered = std::make_shared<bool>(false);
  auto answer = [query, link, answered, done = std::move(done)](bool handler_known) {
    if (*answered) return;
    *answered = true;
    query->deleteLater();
    done(handler_known && open_detached(link));
  };
  QObject::connect(query, &QProcess::finished, query, [query, answer](int code, QProcess::ExitStatus status) {
    // All three must hold: a normal exit, code 0 and something printed; a lone newline counts as
    // no handler.
    answer(status == QProcess::NormalExit && code == 0 && !query->readAllStandardOutput().trimmed().isEmpty());
  });
  QObject::connect(query, &QProcess::errorOccurred, query, [answer](QProcess::ProcessError error) {
    // Not installed or not startable: no way to hand a mail over.
    if (error == QProcess::FailedToStart) answer(false);
  });
  query->setStandardInputFile(QProcess::nullDevice());
  query->setProcessChannelMode(QProcess::SeparateChannels);
  query->start("xdg-mime", {"query", "default", "x-scheme-handler/mailto"}, QIODevice::ReadOnly);
}

}  // namespace ambrel_share_window
