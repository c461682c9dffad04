#include "runtime/log.h"

#include <spdlog/sinks/sink.h>

#include <map>
#include <mutex>
#include <string>

namespace korvane::runtime::log {
namespace {

struct Registry {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::sink> sink;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

void attach(spdlog::logger& logger, const std::shared_ptr<spdlog::sinks::sink>& sink) {
  logger.sinks().clear();
  if (sink) logger.sinks().push_back(sink);
}

}  // namespace

spdlog::logger& target(std::string_view name) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  if (auto it = reg.loggers.find(name); it != reg.loggers.end()) return *it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(name));
  attach(*logger, reg.sink);
  logger->set_level(spdlog::level::debug);
  logger->flush_on(spdlog::level::trace);
  auto& ref = *logger;
  reg.loggers.emplace(std::string(name), std::move(logger));
  return ref;
}

bool install_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  if (reg.sink) return false;
  reg.sink = std::move(sink);
  for (auto& [name, logger] : reg.loggers) attach(*logger, reg.sink);
  return true;
}

void reset_sink_for_tests() {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.sink.reset();
  for (auto& [name, logger] : reg.loggers) attach(*logger, nullptr);
}

}  // namespace korvane::runtime::log
