// engines.cpp - the engine dispatcher.
#include "antivirus/engines.h"

#include <array>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <type_traits>

#include "antivirus/avast_engine.h"
#include "antivirus/avg_client.h"
#include "antivirus/qbav_engine.h"
#include "antivirus/symantec_engine.h"
#include "base/unload.h"
#include "store/config/config.h"
#include "store/config/locks.h"
#include "store/config/settings_record.h"

namespace antivirus {

namespace {

struct Engines {
  // Start and shut-down take `section`, then `rw` alone; scans share `rw`.
  // A caller that finds the engines started never waits for `rw` alone,
  // so callers that queued up behind the first start do not serialise the
  // scans that follow it.
  std::mutex section;
  std::shared_mutex rw;
  std::atomic<bool> initialized{false};
  AvastEngine avast;
  SymantecEngine symantec;
  AvgEngine avg;
  QbavEngine qbav;
  // The order in which they start and are asked; an engine's bit in
  // EngineRun::dropped is 1 << its index here.
  const std::array<Engine*, 4> order{&avast, &symantec, &avg, &qbav};
};

// Never destroyed while the process runs: the library's shut-down
// (DoneAntivirus) may run from an exit handler after function-local statics
// are gone. Freed when dlclose unloads the library.
Engines& E() {
  static Engines* engines = base::FreedAtUnload(new Engines);
  return *engines;
}

// Runs one engine's step; an exception gives `failed`.
template <typename F, typename R = std::invoke_result_t<F&>>
R Guarded(F&& f, R failed = R{}) {
  try {
    return f();
  } catch (...) {
    return failed;
  }
}

// The switch bytes of the engines, read in one hold of the record.
std::array<uint8_t, 4> Switches(const Engines& e) {
  return store::TheConfig().ReadSettings([&e](const store::SettingsRecord& s) {
    std::array<uint8_t, 4> on{};
    for (size_t i = 0; i < e.order.size(); ++i) {
      const base::FieldDef* f = store::SettingsRecord::FieldById(e.order[i]->switch_setting());
      on[i] = f != nullptr ? s.GetByte(f->offset) : 0;
    }
    return on;
  });
}

}  // namespace

bool InitAntivirus() {
  Engines& e = E();
  if (e.initialized) return true;
  std::lock_guard<std::mutex> section(e.section);
  if (e.initialized) return true;
  std::unique_lock lock(e.rw);
  const std::array<uint8_t, 4> on = Switches(e);
  bool any = false;
  try {
    for (size_t i = 0; i < e.order.size(); ++i) {
      if (on[i] == 1) any = e.order[i]->Start() || any;
    }
  } catch (...) {
    // A failing start ends the sequence; what started stays started.
  }
  e.initialized = any;
  return any;
}

bool DoneAntivirus() {
  Engines& e = E();
  std::lock_guard<std::mutex> section(e.section);
  std::unique_lock lock(e.rw);
  try {
    for (Engine* engine : e.order) engine->Stop();
  } catch (...) {
    return true;  // the flag stays set: a later shut-down tries again
  }
  e.initialized = false;
  return true;
}

bool AntivirusInitialized() { return E().initialized; }

Verdict ScanFile(std::string_view file, std::string& virus_name, uint32_t& flags, EngineRun* run) {
  virus_name.clear();
  flags = 0;
  if (file.empty() || !InitAntivirus()) return Verdict::kNoAnswer;
  EngineRun own;
  if (run == nullptr) {
    own.settings = ReadEngineSettings();
    run = &own;
  }
  const std::string name(file);
  store::GateGuard gate(store::kGateAntiVirus);
  Engines& e = E();
  std::shared_lock lock(e.rw);
  Verdict verdict = Verdict::kNoAnswer;
  for (size_t i = 0; i < e.order.size(); ++i) {
    Engine& engine = *e.order[i];
    const uint8_t bit = static_cast<uint8_t>(1u << i);
    if (!engine.running() || (run->dropped & bit) != 0) continue;
    if (base::TimedOut(run->deadline)) break;
    const Verdict v = Guarded(
        [&] { return engine.Scan(name, run->settings, run->deadline, virus_name, flags); }, Verdict::kNoAnswer);
    if (v == Verdict::kInfected) return v;
    if (v == Verdict::kNoAnswer) run->dropped |= bit;
    verdict = Combine(verdict, v);
  }
  virus_name.clear();
  return verdict;
}

bool ScanFileForViruses(std::string_view file, std::string& virus_name, uint32_t& flags) {
  return ScanFile(file, virus_name, flags) == Verdict::kInfected;
}

bool RepairInfectedFile(std::string_view file) {
  if (file.empty() || !InitAntivirus()) return false;
  Engines& e = E();
  std::shared_lock lock(e.rw);
  const std::string name(file);
  for (Engine* engine : e.order) {
    if (engine->running() && Guarded([&] { return engine->Repair(name); })) return true;
  }
  return false;
}

bool GetAntivirusInfo(store::AntivirusInfo& info) {
  info = {};
  if (!InitAntivirus()) return false;
  store::GateGuard gate(store::kGateAntiVirus);
  Engines& e = E();
  std::shared_lock lock(e.rw);
  bool result = false;
  for (Engine* engine : e.order) {
    if (!engine->running() || !engine->informs()) continue;
    // A later engine's answer replaces an earlier one's whole record; one
    // that fails ends the query.
    info = {};
    if (!Guarded([&] { return engine->Info(info); })) {
      info = {};
      return false;
    }
    result = true;
  }
  return result;
}

}  // namespace antivirus
