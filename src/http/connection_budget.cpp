#include "http/connection_budget.hpp"

#include <algorithm>

namespace quillbeck::http {

std::shared_ptr<ConnectionBudget> ConnectionBudget::make(std::size_t total) {
  return std::shared_ptr<ConnectionBudget>(new ConnectionBudget(std::max<std::size_t>(total, 1)));
}

std::unique_ptr<ConnectionBudget::Share> ConnectionBudget::join(std::function<void()> wake) {
  std::unique_ptr<Share> share(new Share(shared_from_this(), std::move(wake)));
  std::lock_guard lock(mu_);
  shares_.push_back(share.get());
  return share;
}

std::size_t ConnectionBudget::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

std::size_t ConnectionBudget::reserve_locked() const {
  const std::size_t even_part = total_ / std::max<std::size_t>(shares_.size(), 1);
  return std::min<std::size_t>(even_part / 2, kMaxReserve);
}

std::size_t ConnectionBudget::share_locked(const Share& s) const {
  const std::size_t reserve = reserve_locked();
  std::size_t others = 0;
  for (const Share* o : shares_) {
    if (o != &s) others += std::max(o->held_, reserve);
  }
  return others >= total_ ? 0 : total_ - others;
}

ConnectionBudget::Share::~Share() {
  // Wakes no one: the last owner of a listener may go with a lock of its server held, which a
  // wake takes. By now its connections have given their units back, and waking the others
  // then; its reserve serves them from the next give_back on.
  std::lock_guard lock(budget_->mu_);
  auto& all = budget_->shares_;
  all.erase(std::remove(all.begin(), all.end(), this), all.end());
  budget_->held_ -= held_;
}

bool ConnectionBudget::Share::try_take() {
  std::lock_guard lock(budget_->mu_);
  // The share bounds the sum too: what the others hold is at most what is counted for them.
  if (held_ < budget_->share_locked(*this)) {
    ++held_;
    ++budget_->held_;
    waiting_ = false;
    return true;
  }
  waiting_ = true;
  return false;
}

std::vector<std::function<void()>> ConnectionBudget::Share::give_back() {
  std::vector<std::function<void()>> wakes;
  std::lock_guard lock(budget_->mu_);
  if (held_ == 0) return wakes;
  --held_;
  --budget_->held_;
  for (Share* o : budget_->shares_) {
    if (o->waiting_) {
      o->waiting_ = false;
      wakes.push_back(o->wake_);
    }
  }
  return wakes;
}

std::size_t ConnectionBudget::Share::held() const {
  std::lock_guard lock(budget_->mu_);
  return held_;
}

}  // namespace quillbeck::http
