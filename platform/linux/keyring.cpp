// The Secret Service (libsecret, GLib, D-Bus), built as the keyring module
// that the program loads when it first needs the master key and a session
// bus is there (see keyring_module.h).
#include <libsecret/secret.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/linux/keyring_module.h"

namespace tarvelo::platform {

namespace {

constexpr std::size_t KEY_LEN = keyring_module::KEY_BYTES;
using Key = keyring_module::Key;

using keyring_module::from_hex;
using keyring_module::to_hex;

const SecretSchema* key_schema() {
  static const SecretSchema schema = {
      "org.tarvelo.MasterKey",
      SECRET_SCHEMA_NONE,
      {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

constexpr const char* PURPOSE = "data-protection";

// What the Secret Service answered.
struct KeyringAnswer {
  enum Kind { unavailable, found, locked } kind = unavailable;
  Key key{};
};

// One look into the keyring, without ever prompting the user: an item in a
// locked collection is reported as locked, a missing or locked default
// collection as unavailable (creating or unlocking one would prompt).
KeyringAnswer ask_keyring(GCancellable* cancel, const Key& fresh) {
  KeyringAnswer answer;
  GError* err = nullptr;
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancel, &err);
  if (!svc) {
    if (err) g_error_free(err);
    return answer;
  }
  GHashTable* attrs = secret_attributes_build(key_schema(), "purpose", PURPOSE, nullptr);
  GList* items = secret_service_search_sync(svc, key_schema(), attrs, SECRET_SEARCH_ALL, cancel, &err);
  if (err) {
    g_error_free(err);
    err = nullptr;
  } else {
    bool any_locked = false;
    for (GList* l = items; l && answer.kind != KeyringAnswer::found; l = l->next) {
      auto* item = static_cast<SecretItem*>(l->data);
      if (secret_item_get_locked(item)) {
        any_locked = true;
        continue;
      }
      if (!secret_item_load_secret_sync(item, cancel, &err)) {
        if (err) g_error_free(err), err = nullptr;
        continue;
      }
      if (SecretValue* v = secret_item_get_secret(item)) {
        if (const gchar* text = secret_value_get_text(v)) {
          if (auto k = from_hex(text)) {
            answer.kind = KeyringAnswer::found;
            answer.key = *k;
          }
        }
        secret_value_unref(v);
      }
    }
    if (answer.kind != KeyringAnswer::found && any_locked) answer.kind = KeyringAnswer::locked;
    if (answer.kind == KeyringAnswer::unavailable && !g_cancellable_is_cancelled(cancel)) {
      // None yet: a new key goes into the default collection when it is open.
      SecretCollection* coll =
          secret_collection_for_alias_sync(svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancel, &err);
      if (err) g_error_free(err), err = nullptr;
      if (coll && !secret_collection_get_locked(coll)) {
        const std::string hex = to_hex(fresh);
        SecretValue* value = secret_value_new(hex.c_str(), -1, "text/plain");
        SecretItem* made = secret_item_create_sync(coll, key_schema(), attrs, "Tarvelo master key", value,
                                                   SECRET_ITEM_CREATE_NONE, cancel, &err);
        secret_value_unref(value);
        if (err) g_error_free(err), err = nullptr;
        if (made) {
          answer.kind = KeyringAnswer::found;
          answer.key = fresh;
          g_object_unref(made);
        }
      }
      if (coll) g_object_unref(coll);
    }
  }
  g_list_free_full(items, g_object_unref);
  g_hash_table_unref(attrs);
  g_object_unref(svc);
  secret_service_disconnect();  // the key is cached: the bus is not needed again
  return answer;
}

// Asks the Secret Service on a worker thread and waits a short time for it:
// a session bus that never answers must not hang the program.
KeyringAnswer secret_service_key(const Key& fresh, double timeout_seconds) {
  // Without a session bus, libsecret would try to start one: never here.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!bus || !*bus) return {};

  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    KeyringAnswer answer;
    GCancellable* cancel = nullptr;
    ~Shared() {
      if (cancel) g_object_unref(cancel);
    }
  };
  auto shared = std::make_shared<Shared>();
  shared->cancel = g_cancellable_new();

  std::thread worker([shared, fresh] {
    KeyringAnswer a = ask_keyring(shared->cancel, fresh);
    std::lock_guard<std::mutex> lk(shared->mu);
    shared->answer = a;
    shared->done = true;
    shared->cv.notify_all();
  });

  std::unique_lock<std::mutex> lk(shared->mu);
  if (!shared->cv.wait_for(lk, std::chrono::duration<double>(timeout_seconds), [&] { return shared->done; })) {
    g_cancellable_cancel(shared->cancel);
    if (!shared->cv.wait_for(lk, std::chrono::seconds(2), [&] { return shared->done; })) {
      lk.unlock();
      worker.detach();  // still stuck in D-Bus; it owns its share of the state
      return {};
    }
    KeyringAnswer late = shared->answer;  // unavailable when the cancel stopped it
    lk.unlock();
    worker.join();
    return late;
  }
  KeyringAnswer answer = shared->answer;
  lk.unlock();
  worker.join();
  return answer;
}

int master_key(std::uint8_t* key, const std::uint8_t* fresh_bytes, double timeout_seconds) {
  Key fresh{};
  std::copy(fresh_bytes, fresh_bytes + KEY_LEN, fresh.begin());
  const KeyringAnswer a = secret_service_key(fresh, timeout_seconds);
  if (a.kind == KeyringAnswer::found) std::copy(a.key.begin(), a.key.end(), key);
  return a.kind == KeyringAnswer::found ? keyring_module::FOUND
         : a.kind == KeyringAnswer::locked ? keyring_module::LOCKED
                                           : keyring_module::UNAVAILABLE;
}

const keyring_module::Entry ENTRY = {keyring_module::VERSION, master_key};

}  // namespace
}  // namespace tarvelo::platform

extern "C" __attribute__((visibility("default"))) const tarvelo::platform::keyring_module::Entry* tarvelo_keyring_module() {
  return &tarvelo::platform::ENTRY;
}
