/*
 * Keeps the latest net report value in one watch channel, held through a shared pointer, so that
 * const methods can still publish a new value.
 */
#include "pellok/net_report.hpp"

namespace pellok {

NetReportWatch::NetReportWatch()
    : sender_(std::make_shared<runtime::WatchSender<NetReportValue>>(runtime::watch(NetReportValue{}).first)) {}

NetReportValue NetReportWatch::get() const {
  return sender_->get();
}

bool NetReportWatch::set(NetReportValue value) const {
  return sender_->send(std::move(value));
}

runtime::WatchReceiver<NetReportValue> NetReportWatch::subscribe() const {
  return sender_->subscribe();
}

}  // namespace pellok
