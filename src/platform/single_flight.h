#pragma once
// Single flight: concurrent calls with the same key share one computation; the first
// caller runs it, the others wait for its result.
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace qm::platform {

template <class Key, class Value>
class SingleFlight {
 public:
  // Runs `fn` unless a call with the same key is in flight, in which case its result is
  // shared. `leader` (optional) tells whether this caller ran `fn`.
  Value run(const Key& key, const std::function<Value()>& fn, bool* leader = nullptr) {
    std::shared_ptr<Cell> cell;
    bool mine = false;
    {
      std::lock_guard lock(mu_);
      auto it = cells_.find(key);
      if (it == cells_.end()) {
        cell = std::make_shared<Cell>();
        cells_.emplace(key, cell);
        mine = true;
      } else {
        cell = it->second;
      }
    }
    if (leader != nullptr) *leader = mine;
    if (!mine) {
      std::unique_lock lock(cell->mu);
      cell->cv.wait(lock, [&] { return cell->result.has_value() || cell->abandoned; });
      if (cell->result) return *cell->result;
      lock.unlock();
      return run(key, fn, leader);  // the leader threw: try again as a new flight
    }
    std::optional<Value> v;
    try {
      v.emplace(fn());
    } catch (...) {
      finish(key, cell, std::nullopt);
      throw;
    }
    finish(key, cell, v);
    return std::move(*v);
  }

  std::size_t in_flight() const {
    std::lock_guard lock(mu_);
    return cells_.size();
  }

 private:
  struct Cell {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Value> result;
    bool abandoned = false;
  };

  void finish(const Key& key, const std::shared_ptr<Cell>& cell, const std::optional<Value>& v) {
    {
      std::lock_guard lock(mu_);
      cells_.erase(key);
    }
    {
      std::lock_guard lock(cell->mu);
      if (v) {
        cell->result = *v;
      } else {
        cell->abandoned = true;
      }
    }
    cell->cv.notify_all();
  }

  mutable std::mutex mu_;
  std::map<Key, std::shared_ptr<Cell>> cells_;
};

}  // namespace qm::platform
