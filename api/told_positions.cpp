#include "api/told_positions.h"

#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

#include "base/unload.h"

namespace api {

struct ToldPositions::State {
  struct Thread {
    State* owner = nullptr;
    std::unordered_map<std::string, Positions> lists;
  };
  std::mutex mu;
  std::unordered_map<std::string, Positions> process;  // the last told, by scope
  std::set<Thread*> threads;
  pthread_key_t key{};
  bool key_made = false;

  // The calling thread's lists, made on first use. The key's destructor
  // gives them back when the thread ends. Caller holds mu.
  Thread* Mine(bool make) {
    if (!key_made) return nullptr;
    auto* t = static_cast<Thread*>(pthread_getspecific(key));
    if (t == nullptr && make) {
      t = new Thread;
      t->owner = this;
      if (pthread_setspecific(key, t) != 0) {
        delete t;
        return nullptr;
      }
      threads.insert(t);
    }
    return t;
  }

  static void ThreadEnded(void* p) {
    auto* t = static_cast<Thread*>(p);
    State* s = t->owner;
    {
      std::lock_guard lock(s->mu);
      s->threads.erase(t);
    }
    delete t;
  }

  // The list `scope` resolves against for this thread, and where it is
  // kept (the thread's or the process's map).
  Positions* Slot(const std::string& scope) {
    if (Thread* t = Mine(false)) {
      if (auto it = t->lists.find(scope); it != t->lists.end()) return &it->second;
    }
    auto it = process.find(scope);
    return it == process.end() ? nullptr : &it->second;
  }

  // Replaces the list of `scope` this thread resolves against (its own,
  // else the process's) by `moved(list)`. Only that one: which lists are
  // one object (a store hands the same list to every caller of one state)
  // decides nothing.
  template <typename Move>
  void MoveCurrent(const std::string& scope, Move&& moved) {
    Positions* slot = Slot(scope);
    if (slot == nullptr || !*slot) return;
    auto after = std::make_shared<std::vector<uint64_t>>(**slot);
    moved(*after);
    *slot = std::move(after);
  }
};

ToldPositions::ToldPositions() : state_(new State) {
  state_->key_made = pthread_key_create(&state_->key, &State::ThreadEnded) == 0;
}

ToldPositions::~ToldPositions() {
  // Threads still running keep no list past this: the key goes first, so
  // no destructor runs for them later.
  if (state_->key_made) pthread_key_delete(state_->key);
  for (State::Thread* t : state_->threads) delete t;
  delete state_;
}

void ToldPositions::Tell(const std::string& scope, Positions list) {
  if (!list) return;
  std::lock_guard lock(state_->mu);
  if (State::Thread* t = state_->Mine(true)) t->lists[scope] = list;
  state_->process[scope] = std::move(list);
}

Positions ToldPositions::Current(const std::string& scope) {
  std::lock_guard lock(state_->mu);
  const Positions* slot = state_->Slot(scope);
  return slot == nullptr ? nullptr : *slot;
}

void ToldPositions::Deleted(const std::string& scope, uint64_t serial) {
  std::lock_guard lock(state_->mu);
  state_->MoveCurrent(scope, [&](std::vector<uint64_t>& v) {
    if (auto it = std::find(v.begin(), v.end(), serial); it != v.end()) v.erase(it);
  });
}

void ToldPositions::Appended(const std::string& scope, uint64_t serial) {
  std::lock_guard lock(state_->mu);
  state_->MoveCurrent(scope, [&](std::vector<uint64_t>& v) { v.push_back(serial); });
}

void ToldPositions::DropScope(const std::string& scope) {
  std::lock_guard lock(state_->mu);
  state_->process.erase(scope);
  for (State::Thread* t : state_->threads) t->lists.erase(scope);
}

void ToldPositions::MoveScope(const std::string& from, const std::string& to) {
  if (from == to) return;
  std::lock_guard lock(state_->mu);
  auto move = [&](std::unordered_map<std::string, Positions>& m) {
    m.erase(to);
    if (auto it = m.find(from); it != m.end()) {
      Positions list = std::move(it->second);
      m.erase(it);
      m[to] = std::move(list);
    }
  };
  move(state_->process);
  for (State::Thread* t : state_->threads) move(t->lists);
}

ToldPositions::Counts ToldPositions::counts() {
  std::lock_guard lock(state_->mu);
  Counts c;
  std::set<const std::vector<uint64_t>*> lists;
  for (const auto& [scope, list] : state_->process) lists.insert(list.get());
  for (const State::Thread* t : state_->threads) {
    for (const auto& [scope, list] : t->lists) lists.insert(list.get());
  }
  c.lists = lists.size();
  c.threads = state_->threads.size();
  return c;
}

ToldPositions& TheToldPositions() {
  static auto* told = base::FreedAtUnload(new ToldPositions);
  return *told;
}

ToldIndex ResolveTold(const Positions& list, int32_t index) {
  ToldIndex r;
  if (index < 0) {
    r.kind = ToldIndex::Kind::kNone;
    return r;
  }
  if (!list) return r;
  if (static_cast<size_t>(index) < list->size()) {
    r.kind = ToldIndex::Kind::kSerial;
    r.serial = (*list)[static_cast<size_t>(index)];
    return r;
  }
  r.kind = ToldIndex::Kind::kPast;
  r.past = index - static_cast<int32_t>(list->size());
  return r;
}

}  // namespace api
