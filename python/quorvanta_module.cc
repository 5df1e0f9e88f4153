// The Python module `quorvanta`: the records, keys, policy engine, issuer,
// gate, receipts and gatekeeper for Python programs.
//
// JSON crosses as native values: dict (member order kept), list, str, int,
// float, bool and None. int and float stay distinct both ways and a bool is
// never an integer. Timestamps cross as aware datetimes (UTC out). The
// system's errors are quorvanta.Error and one subclass per kind, each with
// `.kind` and the exact message.
//
// The GIL is released around signing, verification, store access and
// evaluation; a Python callback (a clock, an actuator, a signer) takes it
// back.
#include <pybind11/functional.h>
#include <pybind11/operators.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
// After Python.h (through pybind11): the datetime C API.
#include <datetime.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quorvanta/adapters/device_requests.h"
#include "quorvanta/adapters/odrl.h"
#include "quorvanta/core/backends.h"
#include "quorvanta/core/canonical.h"
#include "quorvanta/core/envelope.h"
#include "quorvanta/core/errors.h"
#include "quorvanta/core/json.h"
#include "quorvanta/core/records.h"
#include "quorvanta/core/time.h"
#include "quorvanta/distribution/policy_bundle.h"
#include "quorvanta/enforcement/attenuation.h"
#include "quorvanta/enforcement/gate.h"
#include "quorvanta/enforcement/gatekeeper.h"
#include "quorvanta/enforcement/issuer.h"
#include "quorvanta/enforcement/receipts.h"
#include "quorvanta/enforcement/replay_store.h"
#include "quorvanta/enforcement/revocation.h"
#include "quorvanta/enforcement/revocation_bundle.h"
#include "quorvanta/policy/engine.h"
#include "quorvanta/policy/sequence.h"
#include "quorvanta/service/postgres_replay_store.h"

namespace py = pybind11;
namespace qv = quorvanta;

namespace {

// ---------------------------------------------------------------------------
// JSON values.

constexpr std::size_t kMaxDepth = qv::kMaxJsonDepth;

// Declared ahead so the default depth of 0 is given once. The definition below recurses with depth
// + 1 for each nested dict, list or tuple.
qv::Value to_value(py::handle h, std::size_t depth = 0);

// The bytes are copied from CPython's UTF-8 form using the size the API reports, so a str with an
// embedded NUL keeps its full length.
std::string utf8_of(py::handle s) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(s.ptr(), &size);
  // A null result means CPython has set a Python exception. It is cleared so that only the
  // InvalidInput thrown below reaches the caller.
  if (data == nullptr) {
    // A lone surrogate has no UTF-8 form.
    PyErr_Clear();
    throw qv::InvalidInput("invalid JSON: unpaired surrogate in string");
  }
  return std::string(data, static_cast<std::size_t>(size));
}

// The checks run in a fixed order: None, bool, int, float, str, dict, then list or tuple. Anything
// else raises WrongType. Depth counts containers from the outermost value, so input nested past
// kMaxDepth raises InvalidInput before its deeper members are read.
qv::Value to_value(py::handle h, std::size_t depth) {
  if (depth > kMaxDepth) throw qv::InvalidInput("JSON nesting too deep");
  PyObject* o = h.ptr();
  if (o == Py_None) return nullptr;
  // bool is tested before int because Python's bool is a subclass of int. In the other order, True
  // would become the integer 1.
  if (PyBool_Check(o)) return o == Py_True;
  // Integers take one of three paths. Those that fit a signed 64-bit value become int64. Larger
  // positive ones up to 2**64-1 become uint64. Anything beyond either end raises InvalidInput. For
  // example, 2**63 overflows the signed read, so overflow is 1 and the unsigned read gives
  // 9223372036854775808.
  if (PyLong_Check(o)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow == 0) {
      // A result of -1 is either the real value -1 or the error flag, so a pending Python error
      // decides which it is.
      if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
      return static_cast<std::int64_t>(v);
    }
    // A negative overflow, below -2**63, skips the unsigned attempt and falls through to the
    // InvalidInput below.
    if (overflow > 0) {
      const unsigned long long u = PyLong_AsUnsignedLongLong(o);
      // All bits set is both 2**64-1 and the error flag, so only a pending error marks failure.
      // For example, 2**64 fails here; its Python error is cleared and InvalidInput is thrown
      // instead.
      if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
        return static_cast<std::uint64_t>(u);
      }
      PyErr_Clear();
    }
    throw qv::InvalidInput("integer " + py::str(h).cast<std::string>() +
                           " is outside the RFC 8785 safe range "
                           "(-9007199254740991..9007199254740991)");
  }
  // A float is taken as the double it holds. No finiteness check happens at this point, so inf and
  // nan pass through to whatever consumes the value.
  if (PyFloat_Check(o)) return PyFloat_AS_DOUBLE(o);
  if (PyUnicode_Check(o)) return qv::Value(utf8_of(h));
  // Members are read in the dict's insertion order, so the JSON object keeps that order. A key
  // that is not a str, an int for example, raises WrongType rather than being converted.
  if (PyDict_Check(o)) {
    qv::Object obj;
    obj.reserve(static_cast<std::size_t>(PyDict_Size(o)));
    PyObject* key = nullptr;
    PyObject* val = nullptr;
    Py_ssize_t pos = 0;
    // pos is CPython's iteration cursor and starts at 0. key and val are borrowed references,
    // valid while the dict is not changed.
    while (PyDict_Next(o, &pos, &key, &val)) {
      if (!PyUnicode_Check(key)) throw qv::WrongType("JSON object keys must be strings");
      obj[utf8_of(key)] = to_value(val, depth + 1);
    }
    return obj;
  }
  // Lists and tuples both become JSON arrays, so a tuple passed in comes back out of from_value as
  // a list.
  if (PyList_Check(o) || PyTuple_Check(o)) {
    qv::Array arr;
    py::sequence seq = py::reinterpret_borrow<py::sequence>(h);
    arr.reserve(seq.size());
    for (py::handle item : seq) arr.push_back(to_value(item, depth + 1));
    return arr;
  }
  // The message names the Python type, for example "not a JSON value: set" or "not a JSON value:
  // bytes".
  throw qv::WrongType(std::string("not a JSON value: ") +
                      py::str(py::type::handle_of(h).attr("__name__")).cast<std::string>());
}

// The whole argument is converted first; only then does a non-object such as a list raise
// WrongType. The object is moved out of the temporary Value, not copied.
qv::Object to_object(py::handle h) {
  qv::Value v = to_value(h);
  if (!v.is_object()) throw qv::WrongType("expected a JSON object (dict)");
  return std::move(v.get_object());
}

// Builds native Python objects from a JSON value. int64 and uint64 both become int and a double
// becomes float, so an int sent through to_value returns as int and 1.0 returns as float.
py::object from_value(const qv::Value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return py::none();
    case boost::json::kind::bool_:
      return py::bool_(v.get_bool());
    case boost::json::kind::int64:
      return py::int_(v.get_int64());
    case boost::json::kind::uint64:
      return py::int_(v.get_uint64());
    case boost::json::kind::double_:
      return py::float_(v.get_double());
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      // Decoding is strict, so bytes that are not valid UTF-8 raise a Python UnicodeDecodeError
      // through error_already_set rather than being replaced.
      PyObject* u = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict");
      if (u == nullptr) throw py::error_already_set();
      // reinterpret_steal takes over the new reference the decoder returned, so it is released
      // exactly once.
      return py::reinterpret_steal<py::object>(u);
    }
    case boost::json::kind::array: {
      const auto& a = v.get_array();
      // The list is created at its final length and filled by index, not appended to.
      py::list out(a.size());
      for (std::size_t i = 0; i < a.size(); ++i) out[i] = from_value(a[i]);
      return std::move(out);
    }
    // Members are inserted in the object's order and Python dicts keep insertion order, so key
    // order survives a round trip through to_value and back.
    case boost::json::kind::object: {
      py::dict out;
      for (const auto& kv : v.get_object()) {
        out[py::str(std::string(kv.key()))] = from_value(kv.value());
      }
      return std::move(out);
    }
  }
  // Reached only for a kind outside the cases above; it gives None so every path returns.
  return py::none();
}

// Does the same work as the object branch of from_value, for callers that already hold an Object
// rather than a Value.
py::object from_object(const qv::Object& o) {
  py::dict out;
  for (const auto& kv : o) out[py::str(std::string(kv.key()))] = from_value(kv.value());
  return std::move(out);
}

// ---------------------------------------------------------------------------
// Timestamps: aware datetimes in, UTC datetimes out, microsecond precision.

// The epoch as an aware UTC datetime; lives as long as the interpreter.
PyObject* utc_epoch() {
  // A function-local static is built on first use. If building it throws, C++ leaves it
  // uninitialised and the next call tries again.
  static PyObject* epoch = [] {
    PyObject* e = PyDateTimeAPI->DateTime_FromDateAndTime(
        1970, 1, 1, 0, 0, 0, 0, PyDateTime_TimeZone_UTC, PyDateTimeAPI->DateTimeType);
    if (e == nullptr) throw py::error_already_set();
    return e;
  }();
  return epoch;
}

// Read through the datetime C API (no Python-level arithmetic): the civil
// fields less the offset the datetime's own utcoffset() gives.
qv::Instant to_instant(py::handle dt) {
  PyObject* o = dt.ptr();
  if (!PyDateTime_Check(o)) throw qv::WrongType("expected a datetime");
  // utcoffset() is called on the object itself, so a tzinfo written in Python decides the offset.
  // A naive datetime returns None and is refused below.
  py::object offset =
      py::reinterpret_steal<py::object>(PyObject_CallMethod(o, "utcoffset", nullptr));
  if (!offset) throw py::error_already_set();
  if (offset.is_none()) throw qv::InvalidInput("timestamps must include a timezone");
  if (!PyDelta_Check(offset.ptr())) throw qv::WrongType("utcoffset() must return a timedelta");
  // timedelta normalises to days, seconds in 0..86399 and microseconds, so a negative offset has
  // negative days. For example, -05:00 arrives as days -1 and seconds 68400, giving (-86400 +
  // 68400) * 1000000 = -18000000000 µs.
  const std::int64_t offset_us =
      (static_cast<std::int64_t>(PyDateTime_DELTA_GET_DAYS(offset.ptr())) * 86400 +
       PyDateTime_DELTA_GET_SECONDS(offset.ptr())) *
          1000000 +
      PyDateTime_DELTA_GET_MICROSECONDS(offset.ptr());
  // The civil fields are read as if they were UTC, and then the offset is subtracted. So 12:00 at
  // +02:00 loses 7200000000 µs and becomes 10:00 UTC, while 12:00 at -05:00 gains five hours and
  // becomes 17:00 UTC.
  return qv::Instant::from_utc(PyDateTime_GET_YEAR(o), PyDateTime_GET_MONTH(o),
                               PyDateTime_GET_DAY(o), PyDateTime_DATE_GET_HOUR(o),
                               PyDateTime_DATE_GET_MINUTE(o), PyDateTime_DATE_GET_SECOND(o),
                               PyDateTime_DATE_GET_MICROSECOND(o))
      .plus_micros(-offset_us);
}

// None gives an empty optional; any other object must be an aware datetime.
std::optional<qv::Instant> to_instant_opt(const py::object& dt) {
  if (dt.is_none()) return std::nullopt;
  return to_instant(dt);
}

// Splits the microseconds since the epoch into days, seconds and microseconds, then adds that
// timedelta to the UTC epoch. The result is therefore an aware datetime in UTC.
py::object from_instant(qv::Instant t) {
  constexpr std::int64_t kMicrosPerDay = 86400LL * 1000000;
  const std::int64_t us = t.micros();
  std::int64_t days = us / kMicrosPerDay, rest = us % kMicrosPerDay;
  // C++ division truncates toward zero, so a negative remainder is moved into range. For example,
  // -1 µs first gives days 0 and rest -1; it then becomes days -1 and rest 86399999999, which is
  // 86399 s and 999999 µs: one microsecond before the epoch.
  if (rest < 0) {
    rest += kMicrosPerDay;
    --days;
  }
  py::object delta = py::reinterpret_steal<py::object>(PyDelta_FromDSU(
      static_cast<int>(days), static_cast<int>(rest / 1000000), static_cast<int>(rest % 1000000)));
  if (!delta) throw py::error_already_set();
  // The addition is Python's own datetime arithmetic. A result outside the datetime year range
  // raises a Python error, which is rethrown as is.
  PyObject* sum = PyNumber_Add(utc_epoch(), delta.ptr());
  if (sum == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(sum);
}

// ---------------------------------------------------------------------------
// Numbers that refuse a bool.

qv::Seconds to_seconds(py::handle h, const char* name) {
  // bool is rejected first because True also passes PyLong_Check. An int stays an integral Seconds
  // and a float stays fractional, so 30 and 30.0 reach the options as different kinds of number.
  if (PyBool_Check(h.ptr()) || !(PyLong_Check(h.ptr()) || PyFloat_Check(h.ptr()))) {
    throw qv::InvalidInput(std::string(name) + " must be a number");
  }
  if (PyLong_Check(h.ptr())) return qv::Seconds(h.cast<std::int64_t>());
  return qv::Seconds(h.cast<double>());
}

// Only a real Python int is accepted. A bool or a float raises InvalidInput naming the argument;
// for example, priority=1.0 gives "priority must be an integer".
qv::Int to_int(py::handle h, const char* name) {
  if (PyBool_Check(h.ptr()) || !PyLong_Check(h.ptr())) {
    throw qv::InvalidInput(std::string(name) + " must be an integer");
  }
  return qv::Int(h.cast<std::int64_t>());
}

// None gives an empty optional; any other value goes through the same checks as to_int.
std::optional<qv::Int> to_int_opt(const py::object& h, const char* name) {
  if (h.is_none()) return std::nullopt;
  return to_int(h, name);
}

// Applies the rules of to_seconds to an optional Number. None gives nothing, an int keeps its
// integral form, a float keeps its double, and a bool is refused.
std::optional<qv::Number> to_number_opt(const py::object& h, const char* name) {
  if (h.is_none()) return std::nullopt;
  if (PyBool_Check(h.ptr()) || !(PyLong_Check(h.ptr()) || PyFloat_Check(h.ptr()))) {
    throw qv::InvalidInput(std::string(name) + " must be a number");
  }
  if (PyLong_Check(h.ptr())) return qv::Number(h.cast<std::int64_t>());
  return qv::Number(h.cast<double>());
}

// None gives no value here, whereas to_value turns None into JSON null. An omitted argument
// therefore reaches the options as absent rather than as null.
std::optional<qv::Value> to_value_opt(const py::object& h) {
  if (h.is_none()) return std::nullopt;
  return to_value(h);
}

// A reference to a Python object for C++ code that may drop it without
// holding the GIL: the last owner takes the GIL to release it.
std::shared_ptr<const py::object> hold(const py::object& o) {
  // Every copy shares this one owner. The deleter takes the GIL before dropping the Python
  // reference, because the last copy may be released on a thread running C++ with the GIL
  // released.
  return std::shared_ptr<const py::object>(new py::object(o), [](const py::object* p) {
    py::gil_scoped_acquire gil;
    delete p;
  });
}

// A Python callable as a Clock: it takes the GIL for each reading.
qv::Clock to_clock(const py::object& fn) {
  // None gives a null Clock. Otherwise each reading calls the Python callable under the GIL and
  // passes the result through to_instant, so a clock that returns a naive datetime raises
  // InvalidInput at that reading.
  if (fn.is_none()) return nullptr;
  auto held = hold(fn);
  // The lambda holds the shared reference, so the Python callable stays alive as long as any copy
  // of the Clock exists.
  return [held]() {
    py::gil_scoped_acquire gil;
    return to_instant((*held)());
  };
}

// ---------------------------------------------------------------------------
// Signers written in Python. Each call takes the GIL; an exception the
// Python code raises passes to the caller unchanged.

std::string text_attribute(const py::object& o, const char* name, const char* what) {
  // The attribute is read on every call and must be a str. A bytes or None value raises WrongType
  // naming what was read, for example "signer kid must be a str".
  py::object v = o.attr(name);
  if (!PyUnicode_Check(v.ptr())) throw qv::WrongType(std::string(what) + " must be a str");
  return utf8_of(v);
}

// A Python object as a signing backend: `sign(data: bytes) -> bytes`, a
// `kid` str attribute and, when it has one, a `public_key` bytes attribute.
class PyBackend final : public qv::SigningBackend {
 public:
  // hold() keeps the Python object alive and lets the last owner drop it from a thread that does
  // not hold the GIL.
  explicit PyBackend(const py::object& o) : object_(hold(o)) {}
  // C++ signing code calls this with the GIL released; it reacquires the GIL, passes the data as
  // bytes and copies the result out. Any result other than bytes, including a bytearray, raises
  // WrongType.
  std::string sign(std::string_view data) const override {
    py::gil_scoped_acquire gil;
    py::object sig = object_->attr("sign")(py::bytes(data.data(), data.size()));
    if (!PyBytes_Check(sig.ptr())) throw qv::WrongType("backend sign() must return bytes");
    return std::string(PyBytes_AS_STRING(sig.ptr()),
                       static_cast<std::size_t>(PyBytes_GET_SIZE(sig.ptr())));
  }
  // kid is read afresh on every call rather than cached, so a Python object that changes its kid
  // attribute changes what later calls return.
  std::string kid() const override {
    py::gil_scoped_acquire gil;
    return text_attribute(*object_, "kid", "backend kid");
  }
  // Without a public_key attribute, the base class's answer is returned. With one, the attribute
  // must be bytes.
  std::string public_key() const override {
    py::gil_scoped_acquire gil;
    if (!py::hasattr(*object_, "public_key")) return qv::SigningBackend::public_key();
    py::object key = object_->attr("public_key");
    if (!PyBytes_Check(key.ptr())) throw qv::WrongType("backend public_key must be bytes");
    return std::string(PyBytes_AS_STRING(key.ptr()),
                       static_cast<std::size_t>(PyBytes_GET_SIZE(key.ptr())));
  }
  // Lets the BackedKeyPair.backend property hand back the very Python object this backend was
  // built from.
  const py::object& object() const { return *object_; }

 private:
  std::shared_ptr<const py::object> object_;
};

// A Python object as an envelope signer: a `kid` str attribute and
// `sign_envelope(payload: dict) -> dict`.
class PySigner final : public qv::EnvelopeSigner {
 public:
  // Holds the Python object through hold(), like PyBackend, so it can be released from any thread.
  explicit PySigner(const py::object& o) : object_(hold(o)) {}
  std::string kid() const override {
    py::gil_scoped_acquire gil;
    return text_attribute(*object_, "kid", "signer kid");
  }
  // The payload is converted to a dict for the Python method and its result converted back. A
  // returned value that is not a dict raises WrongType from to_object.
  qv::Object sign_envelope(const qv::Object& payload) const override {
    py::gil_scoped_acquire gil;
    py::object envelope = object_->attr("sign_envelope")(from_object(payload));
    return to_object(envelope);
  }

 private:
  std::shared_ptr<const py::object> object_;
};

// The signer of an argument: one of the module's signers, or any Python
// object offering `kid` and `sign_envelope`.
std::shared_ptr<const qv::EnvelopeSigner> to_signer(py::handle h) {
  // A signer built by this module is used directly; only other objects are checked for the two
  // attributes. A module key pair therefore never goes through the PySigner wrapper.
  if (py::isinstance<qv::EnvelopeSigner>(h)) return h.cast<std::shared_ptr<qv::EnvelopeSigner>>();
  if (py::hasattr(h, "sign_envelope") && py::hasattr(h, "kid")) {
    return std::make_shared<PySigner>(py::reinterpret_borrow<py::object>(h));
  }
  throw qv::WrongType("signer must provide sign_envelope() and kid");
}

// The backend of an argument: one of the module's backends, a Python object
// offering `sign` and `kid`, or none (null) for anything else.
std::shared_ptr<const qv::SigningBackend> to_backend(py::handle h) {
  // Unlike to_signer, this returns null instead of raising and leaves the error to the caller.
  // key_id_from_backend below is one caller that turns null into WrongType.
  if (py::isinstance<qv::SigningBackend>(h)) return h.cast<std::shared_ptr<qv::SigningBackend>>();
  if (py::hasattr(h, "sign") && py::hasattr(h, "kid")) {
    return std::make_shared<PyBackend>(py::reinterpret_borrow<py::object>(h));
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// The PostgreSQL replay store behind a handle that close() (or the end of
// its `with` block) empties: the pool's connections are closed once the
// calls in flight end, and every later call fails closed with StorageError
// "replay store is closed", so a gate still holding it refuses.
class ClosablePostgresStore final : public qv::ReplayStore {
 public:
  // The location is copied at construction, so it stays readable after close() has dropped the
  // store.
  explicit ClosablePostgresStore(qv::PostgresReplayStoreOptions options)
      : store_(std::make_shared<qv::PostgresReplayStore>(std::move(options))),
        location_(store_->location()) {}
  // Each call takes its own shared pointer to the store under the lock and then runs without the
  // lock. A concurrent close() therefore cannot destroy the store under a call in flight.
  bool consume_once(std::string_view capability_id, qv::Instant expires_at) override {
    return open_store()->consume_once(capability_id, expires_at);
  }
  bool consume_once(std::string_view capability_id, qv::Instant expires_at,
                    qv::Instant evaluated_at) override {
    return open_store()->consume_once(capability_id, expires_at, evaluated_at);
  }
  // This is not a ReplayStore method; Python reaches it only through this class.
  std::size_t purge_expired() { return open_store()->purge_expired(); }
  // The pointer is moved out under the lock and dropped when `store` leaves scope after the lock
  // is freed. The PostgreSQL store itself is destroyed once the last in-flight call drops its
  // copy. A second close() finds null and does nothing.
  void close() {
    std::shared_ptr<qv::PostgresReplayStore> store;
    {
      std::lock_guard lock(mutex_);
      store = std::move(store_);
    }
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return store_ == nullptr;
  }
  const std::string& location() const { return location_; }

 private:
  // Returns a copy of the pointer so the caller keeps the store alive for its whole call. Once the
  // store is closed, every call throws StorageError with code 0.
  std::shared_ptr<qv::PostgresReplayStore> open_store() const {
    std::lock_guard lock(mutex_);
    if (!store_) throw qv::StorageError("replay store is closed", 0);
    return store_;
  }
  // mutable so that the const members closed() and open_store() can lock it.
  mutable std::mutex mutex_;
  std::shared_ptr<qv::PostgresReplayStore> store_;  // null once closed
  std::string location_;
};

// ---------------------------------------------------------------------------
// Errors.

struct ErrorClasses {
  // base is quorvanta.Error and storage is quorvanta.StorageError, which does not derive from
  // base. kinds pairs each refusal kind's name with its subclass.
  py::object base, storage;
  std::vector<std::pair<std::string, py::object>> kinds;
};
// Filled once during module initialisation. raise_error reads it directly, so no C++ error may be
// translated before PYBIND11_MODULE has set it.
ErrorClasses* g_errors = nullptr;

// Scans the six kinds for a name equal to e.kind(); a kind not in the list raises the base Error.
// The message is e.what() unchanged, so Python's str(e) is the C++ message.
void raise_error(const qv::Error& e) {
  const std::string kind(e.kind());
  for (const auto& [name, cls] : g_errors->kinds) {
    if (name == kind) {
      PyErr_SetString(cls.ptr(), e.what());
      return;
    }
  }
  PyErr_SetString(g_errors->base.ptr(), e.what());
}

py::object make_error_class(py::module_& m, const char* name, py::handle base, const char* kind,
                            const char* doc) {
  py::dict ns;
  ns["kind"] = kind;
  ns["__doc__"] = doc;
  ns["__module__"] = "quorvanta";
  // Calls type(name, (base,), ns) on the type object, which is what a Python class statement does.
  // `kind` becomes a class attribute, and __module__ makes the class print as quorvanta.<name>.
  py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
      name, py::make_tuple(base), ns);
  m.attr(name) = cls;
  return cls;
}

// ---------------------------------------------------------------------------
// Objects held by Python.

// The receipt log and the journal are not locked in C++: each Python object
// carries a mutex that its methods and every gatekeeper using it hold, so
// Python threads may share them while the GIL is released.
struct LockedReceiptLog : qv::ReceiptLog {
  using qv::ReceiptLog::ReceiptLog;
  // Recursive so that a thread already holding it inside execute can lock it again when an
  // actuator reads the same log.
  mutable std::recursive_mutex mutex;
};
struct LockedJournal : qv::ActionJournal {
  mutable std::recursive_mutex mutex;
};

// Takes `m` without holding the GIL while waiting (a holder of `m` may be
// waiting for the GIL in a callback); returns with the GIL held again. The
// locks are recursive, so an actuator may read its gatekeeper's log and
// journal.
std::unique_lock<std::recursive_mutex> lock_released(std::recursive_mutex& m) {
  // The GIL is released before blocking on the mutex. When nogil is destroyed at return the GIL is
  // reacquired, and by then the lock returned is already held.
  py::gil_scoped_release nogil;
  return std::unique_lock<std::recursive_mutex>(m);
}

// The Gatekeeper is not locked: calls on one object are serialised here, and
// each holds the locks of its journal and receipt log.
struct PyGatekeeper {
  // The keeper reaches the journal and log through its options. These separate pointers exist so
  // that execute can lock their mutexes.
  qv::Gatekeeper keeper;
  // Serialises execute calls on one gatekeeper. It is taken before the journal and log locks.
  std::mutex mutex;
  std::shared_ptr<LockedJournal> journal;
  std::shared_ptr<LockedReceiptLog> receipt_log;
  PyGatekeeper(qv::GatekeeperOptions options, std::shared_ptr<LockedJournal> j,
               std::shared_ptr<LockedReceiptLog> l)
      : keeper(std::move(options)), journal(std::move(j)), receipt_log(std::move(l)) {}
};

// None gives an empty optional, so the options receive "no set given". A list, even an empty one,
// becomes a set.
std::optional<qv::TrustedSet> to_trusted_set(const std::optional<std::vector<std::string>>& v) {
  if (!v) return std::nullopt;
  return qv::TrustedSet(v->begin(), v->end());
}

// Here None gives an empty set, so for these options passing nothing and passing [] are the same.
qv::TrustedSet to_string_set(const std::optional<std::vector<std::string>>& v) {
  if (!v) return {};
  return qv::TrustedSet(v->begin(), v->end());
}

// Builds the options for issue_scoped. approval_tier and max_delegation_depth go through to_int,
// so None is refused for them, while the list and target arguments keep None as absent.
qv::IssueScopedOptions scoped_options(const py::object& ttl_seconds,
                                      std::optional<std::vector<std::string>> actions,
                                      std::optional<std::vector<std::string>> purposes,
                                      std::optional<std::string> target,
                                      const py::object& approval_tier, bool delegation_allowed,
                                      const py::object& max_delegation_depth,
                                      std::optional<std::vector<std::string>> delegate_allowlist,
                                      std::string wire_version, const py::object& now) {
  return qv::IssueScopedOptions{
      .ttl_seconds = to_seconds(ttl_seconds, "ttl_seconds"),
      .actions = std::move(actions),
      .purposes = std::move(purposes),
      .target = std::move(target),
      .approval_tier = to_int(approval_tier, "approval_tier"),
      .delegation_allowed = delegation_allowed,
      .max_delegation_depth = to_int(max_delegation_depth, "max_delegation_depth"),
      .delegate_allowlist = std::move(delegate_allowlist),
      .wire_version = std::move(wire_version),
      .now = to_instant_opt(now)};
}

// Converts the engine constructor's arguments. A None issuer list becomes an empty set, and the
// age and skew accept an int or a float but not a bool.
qv::PolicyEngineOptions engine_options(const std::optional<std::vector<std::string>>& trusted,
                                       const py::object& max_age, const py::object& skew,
                                       bool require_known_actions) {
  return qv::PolicyEngineOptions{
      .trusted_policy_issuers = to_string_set(trusted),
      .request_max_age_seconds = to_seconds(max_age, "request_max_age_seconds"),
      .clock_skew_seconds = to_seconds(skew, "clock_skew_seconds"),
      .require_known_actions = require_known_actions};
}

}  // namespace

PYBIND11_MODULE(quorvanta, m) {
  // Loads the datetime C API. It must run before any PyDateTime_* macro, since they read
  // PyDateTimeAPI. A failure leaves the pointer null with a Python error set, which is then
  // raised.
  PyDateTime_IMPORT;
  if (PyDateTimeAPI == nullptr) throw py::error_already_set();
  m.doc() =
      "Quorvanta: decide, prove and record whether a machine may perform one named action on "
      "one target for one purpose.";

  // Errors ------------------------------------------------------------------
  g_errors = new ErrorClasses;  // lives as long as the interpreter
  // The classes form a tree: Error derives from Exception and each refusal kind derives from
  // Error. StorageError derives from Exception alone, so `except quorvanta.Error` does not catch a
  // storage failure.
  g_errors->base = make_error_class(m, "Error", PyExc_Exception, "Error",
                                    "Every refusal of the system; `kind` names the kind and "
                                    "str(e) is the exact message.");
  for (const char* kind : {"InvalidInput", "PermissionDenied", "WrongType", "MissingField",
                           "NotFound", "TrustedClockError"}) {
    g_errors->kinds.emplace_back(kind,
                                 make_error_class(m, kind, g_errors->base, kind, "A refusal."));
  }
  // StorageError is created apart from the kinds list, so raise_error never selects it; only the
  // translator below raises it.
  g_errors->storage = make_error_class(
      m, "StorageError", PyExc_Exception, "StorageError",
      "A failure of a persistent replay store; nothing was consumed. Not a refusal kind.");
  // The translator runs for C++ exceptions leaving a bound call. A qv::Error picks its class by
  // kind. A qv::StorageError is built as a Python object first so that `code` can be set before it
  // is raised. Any other exception leaves this translator for pybind11's own handling.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const qv::Error& e) {
      raise_error(e);
    } catch (const qv::StorageError& e) {
      py::object exc = g_errors->storage(e.what());
      exc.attr("code") = e.code();
      PyErr_SetObject(g_errors->storage.ptr(), exc.ptr());
    }
  });

  // Raises the C++ error of `kind`, for checking the translation of each.
  m.def(
      "_raise_error",
      [](std::string_view kind, const std::string& message) {
        // Each of the six kind names throws its own C++ error. Any other string, including
        // "StorageError", throws StorageError with code 1.
        if (kind == "InvalidInput") throw qv::InvalidInput(message);
        if (kind == "PermissionDenied") throw qv::PermissionDenied(message);
        if (kind == "WrongType") throw qv::WrongType(message);
        if (kind == "MissingField") throw qv::MissingField(message);
        if (kind == "NotFound") throw qv::NotFound(message);
        if (kind == "TrustedClockError") throw qv::TrustedClockError(message);
        throw qv::StorageError(message, 1);
      },
      py::arg("kind"), py::arg("message"));

  // JSON, canonical form, digests, times ------------------------------------
  m.def(
      "parse_json", [](std::string_view text) { return from_value(qv::parse_json(text)); },
      py::arg("text"), "Reads one JSON text exactly (integers stay int). InvalidInput.");
  // Returns the compact text as a Python str, in the value's member order.
  m.def(
      "to_compact_json", [](py::handle v) { return qv::to_compact_json(to_value(v)); },
      py::arg("value"), "The compact JSON text of a value.");
  m.def(
      "canonical_json",
      [](py::handle v) {
        // Conversion runs first, so to_value's errors surface before the canonical-form checks.
        // The result is bytes, not str.
        const qv::Value value = to_value(v);
        return py::bytes(qv::canonical_json(value));
      },
      py::arg("value"),
      "The canonical UTF-8 bytes of a value. InvalidInput for non-finite floats, integers "
      "outside +-(2**53-1) and unpaired surrogates.");
  m.def(
      "digest", [](py::handle v) { return qv::digest(to_value(v)); }, py::arg("value"),
      "'sha256:' + the hex SHA-256 of the canonical JSON of a value.");
  m.def(
      "content_id",
      [](std::string_view prefix, py::handle v) { return qv::content_id(prefix, to_value(v)); },
      py::arg("prefix"), py::arg("value"), "prefix + ':' + the hex SHA-256 of its canonical JSON.");
  // The input is first normalised to UTC, so 12:00+02:00 prints as 10:00:00Z.
  m.def(
      "isoformat", [](py::handle dt) { return qv::isoformat(to_instant(dt)); }, py::arg("time"),
      "YYYY-MM-DDTHH:MM:SS[.ffffff]Z of an aware datetime.");
  m.def(
      "parse_time", [](std::string_view text) { return from_instant(qv::parse_time(text)); },
      py::arg("text"), "An aware UTC datetime from a timestamp text with an offset.");
  m.def(
      "utc_now", [] { return from_instant(qv::utc_now()); },
      "The current time, microsecond precision.");

  // Keys and envelopes --------------------------------------------------------
  py::class_<qv::EnvelopeSigner, std::shared_ptr<qv::EnvelopeSigner>>(m, "EnvelopeSigner")
      .def_property_readonly("kid", &qv::EnvelopeSigner::kid)
      .def(
          "sign_envelope",
          [](const qv::EnvelopeSigner& k, py::handle payload) {
            // The payload is converted while the GIL is held; only signing runs without it. A
            // Python signer takes the GIL back inside sign_envelope.
            const qv::Object p = to_object(payload);
            qv::Object env;
            {
              py::gil_scoped_release nogil;
              env = k.sign_envelope(p);
            }
            return from_object(env);
          },
          py::arg("payload"), "{alg, kid, payload, signature} over the payload.");

  py::class_<qv::Ed25519KeyPair, qv::EnvelopeSigner, std::shared_ptr<qv::Ed25519KeyPair>>(
      m, "Ed25519KeyPair", "An Ed25519 signing key; safe to use from several threads.")
      .def_static(
          "generate",
          [] { return std::make_shared<qv::Ed25519KeyPair>(qv::Ed25519KeyPair::generate()); })
      .def_static(
          "from_private_bytes",
          [](py::bytes seed) {
            // The seed bytes are copied into a std::string before the key is built.
            return std::make_shared<qv::Ed25519KeyPair>(
                qv::Ed25519KeyPair::from_private_bytes(std::string(seed)));
          },
          py::arg("seed"))
      .def_static(
          "from_pem",
          [](std::string_view pem) {
            return std::make_shared<qv::Ed25519KeyPair>(qv::Ed25519KeyPair::from_pem(pem));
          },
          py::arg("pem"), "Reads unencrypted PEM PKCS#8 (InvalidInput otherwise).")
      .def("to_pem", &qv::Ed25519KeyPair::to_pem, "Key material: the caller must protect it.")
      .def_property_readonly("public_key",
                             [](const qv::Ed25519KeyPair& k) { return py::bytes(k.public_key()); })
      .def(
          "sign",
          [](const qv::Ed25519KeyPair& k, py::bytes data) {
            // The bytes are copied into a std::string while the GIL is held, because a py::bytes
            // must not be read once the GIL is released. The copy of the signature back into bytes
            // happens after the GIL returns.
            std::string d(data), sig;
            {
              py::gil_scoped_release nogil;
              sig = k.sign(d);
            }
            return py::bytes(sig);
          },
          py::arg("data"));

  py::class_<qv::MLDSA65KeyPair, qv::EnvelopeSigner, std::shared_ptr<qv::MLDSA65KeyPair>>(
      m, "MLDSA65KeyPair", "An ML-DSA-65 signing key; safe to use from several threads.")
      .def_static(
          "generate",
          [] { return std::make_shared<qv::MLDSA65KeyPair>(qv::MLDSA65KeyPair::generate()); })
      .def_static(
          "from_pem",
          [](std::string_view pem) {
            return std::make_shared<qv::MLDSA65KeyPair>(qv::MLDSA65KeyPair::from_pem(pem));
          },
          py::arg("pem"),
          "Reads unencrypted PEM PKCS#8: seed, expanded or both forms (InvalidInput otherwise).")
      .def("to_pem", &qv::MLDSA65KeyPair::to_pem,
           "PEM PKCS#8 of the expanded key. Key material: the caller must protect it.")
      .def_property_readonly("public_key",
                             [](const qv::MLDSA65KeyPair& k) { return py::bytes(k.public_key()); })
      .def(
          "sign",
          [](const qv::MLDSA65KeyPair& k, py::bytes data) {
            std::string d(data), sig;
            {
              py::gil_scoped_release nogil;
              sig = k.sign(d);
            }
            return py::bytes(sig);
          },
          py::arg("data"));

  m.def(
      "verify_envelope",
      [](py::handle envelope) {
        // env is declared outside the released block, so the reference verify_envelope returns is
        // read by from_object while env is still in scope.
        const qv::Value env = to_value(envelope);
        const qv::Object* payload = nullptr;
        {
          py::gil_scoped_release nogil;
          payload = &qv::verify_envelope(env);
        }
        return from_object(*payload);
      },
      py::arg("envelope"),
      "Verifies a signed envelope and returns its payload. WrongType when it is not an object; "
      "InvalidInput otherwise.");
  m.def(
      "key_id", [](py::bytes public_key) { return qv::key_id(std::string(public_key)); },
      py::arg("public_key"), "The key id of a raw 32-byte Ed25519 public key.");

  // Signing backends ------------------------------------------------------------
  py::class_<qv::SigningBackend, std::shared_ptr<qv::SigningBackend>>(
      m, "SigningBackend",
      "A key held behind an interface: sign bytes, name the public key. Any Python object with "
      "`sign(data) -> bytes` and a `kid` str serves as one.")
      .def_property_readonly("kid", &qv::SigningBackend::kid)
      .def_property_readonly("public_key",
                             [](const qv::SigningBackend& b) { return py::bytes(b.public_key()); })
      .def(
          "sign",
          [](const qv::SigningBackend& b, py::bytes data) {
            std::string d(data), sig;
            {
              py::gil_scoped_release nogil;
              sig = b.sign(d);
            }
            return py::bytes(sig);
          },
          py::arg("data"), "The raw signature over exactly `data` (no domain tag added).");
  py::class_<qv::SoftwareEd25519Backend, qv::SigningBackend,
             std::shared_ptr<qv::SoftwareEd25519Backend>>(
      m, "SoftwareEd25519Backend", "Reference backend over an Ed25519 key pair; thread-safe.")
      .def(py::init([](const qv::Ed25519KeyPair& key_pair) {
             return std::make_shared<qv::SoftwareEd25519Backend>(key_pair);
           }),
           py::arg("key_pair"))
      .def_static("generate", &qv::SoftwareEd25519Backend::generate)
      .def_property_readonly("key_pair", [](const qv::SoftwareEd25519Backend& b) {
        // Each read builds a new shared Ed25519KeyPair object from the backend's key pair.
        return std::make_shared<qv::Ed25519KeyPair>(b.key_pair());
      });
  py::class_<qv::SoftwareMLDSA65Backend, qv::SigningBackend,
             std::shared_ptr<qv::SoftwareMLDSA65Backend>>(
      m, "SoftwareMLDSA65Backend", "Reference backend over an ML-DSA-65 key pair; thread-safe.")
      .def(py::init([](const qv::MLDSA65KeyPair& key_pair) {
             return std::make_shared<qv::SoftwareMLDSA65Backend>(key_pair);
           }),
           py::arg("key_pair"))
      .def_static("generate", &qv::SoftwareMLDSA65Backend::generate)
      .def_property_readonly("key_pair", [](const qv::SoftwareMLDSA65Backend& b) {
        return std::make_shared<qv::MLDSA65KeyPair>(b.key_pair());
      });
  py::class_<qv::BackedKeyPair, qv::EnvelopeSigner, std::shared_ptr<qv::BackedKeyPair>>(
      m, "BackedKeyPair",
      "An envelope signer whose key lives in a backend: a SigningBackend, or any Python object "
      "with `sign(data) -> bytes` and a `kid` str (called with the GIL; its exceptions pass "
      "unchanged). As thread-safe as the backend's sign.")
      .def(py::init([](py::handle backend, std::string alg) {
             // A Python object with sign and kid is wrapped in PyBackend. An object without them
             // reaches the constructor as null.
             return std::make_shared<qv::BackedKeyPair>(to_backend(backend), std::move(alg));
           }),
           py::arg("backend"), py::arg("alg") = "EdDSA",
           "InvalidInput 'unsupported signature algorithm' unless alg is 'EdDSA' or "
           "'ML-DSA-65'; then WrongType 'backend must provide sign() and kid'.")
      .def_property_readonly("alg", &qv::BackedKeyPair::alg)
      .def_property_readonly("backend", [](const qv::BackedKeyPair& k) -> py::object {
        // For a PyBackend, the original Python object is returned so its identity is kept. A C++
        // backend goes back through pybind11, whose holder type is non-const, hence the const
        // cast.
        const auto& b = k.backend();
        if (const auto* py_backend = dynamic_cast<const PyBackend*>(b.get())) {
          return py_backend->object();
        }
        return py::cast(std::const_pointer_cast<qv::SigningBackend>(b));
      });
  m.def(
      "key_id_from_backend",
      [](py::handle backend) {
        // Null from to_backend is the one case this function turns into WrongType itself.
        const auto b = to_backend(backend);
        if (!b) throw qv::WrongType("backend must provide sign() and kid");
        return qv::key_id_from_backend(*b);
      },
      py::arg("backend"),
      "The key id recomputed from the backend's public_key, to compare with its kid.");

  // Records -------------------------------------------------------------------
  py::class_<qv::ActionRequest>(m, "ActionRequest", "One request to act; immutable.")
      .def(py::init([](std::string request_id, std::string agent, std::string target,
                       std::string action, std::string purpose, const py::object& issued_at,
                       const py::object& context) {
             // A None context becomes an empty object, not JSON null. A None issued_at stays
             // absent.
             return qv::ActionRequest(qv::ActionRequestInit{
                 .request_id = std::move(request_id),
                 .agent = std::move(agent),
                 .target = std::move(target),
                 .action = std::move(action),
                 .purpose = std::move(purpose),
                 .issued_at = to_instant_opt(issued_at),
                 .context = context.is_none() ? qv::Value(qv::Object()) : to_value(context)});
           }),
           py::kw_only(), py::arg("request_id"), py::arg("agent"), py::arg("target"),
           py::arg("action"), py::arg("purpose"), py::arg("issued_at") = py::none(),
           py::arg("context") = py::none())
      .def_property_readonly("request_id", &qv::ActionRequest::request_id)
      .def_property_readonly("agent", &qv::ActionRequest::agent)
      .def_property_readonly("target", &qv::ActionRequest::target)
      .def_property_readonly("action", &qv::ActionRequest::action)
      .def_property_readonly("purpose", &qv::ActionRequest::purpose)
      .def_property_readonly("issued_at",
                             [](const qv::ActionRequest& r) { return from_instant(r.issued_at()); })
      .def_property_readonly("context",
                             [](const qv::ActionRequest& r) { return from_object(r.context()); })
      .def("to_dict", [](const qv::ActionRequest& r) { return from_object(r.to_dict()); })
      .def("digest", &qv::ActionRequest::digest)
      .def(py::self == py::self);

  py::class_<qv::PolicyRule>(m, "PolicyRule", "One allow or deny rule; immutable.")
      .def(py::init([](std::string policy_id, std::string issuer, std::string target,
                       std::string effect, std::vector<std::string> actions,
                       std::vector<std::string> subjects, std::vector<std::string> purposes,
                       const py::object& constraints, std::vector<std::string> obligations,
                       const py::object& priority, const py::object& source) {
             // None for constraints or source becomes an empty object. priority must be a real
             // int, and subjects and purposes default to ["*"].
             return qv::PolicyRule(qv::PolicyRuleInit{
                 .policy_id = std::move(policy_id),
                 .issuer = std::move(issuer),
                 .target = std::move(target),
                 .effect = std::move(effect),
                 .actions = std::move(actions),
                 .subjects = std::move(subjects),
                 .purposes = std::move(purposes),
                 .constraints =
                     constraints.is_none() ? qv::Value(qv::Object()) : to_value(constraints),
                 .obligations = std::move(obligations),
                 .priority = to_int(priority, "priority"),
                 .source = source.is_none() ? qv::Value(qv::Object()) : to_value(source)});
           }),
           py::kw_only(), py::arg("policy_id"), py::arg("issuer"), py::arg("target"),
           py::arg("effect"), py::arg("actions"),
           py::arg("subjects") = std::vector<std::string>{"*"},
           py::arg("purposes") = std::vector<std::string>{"*"}, py::arg("constraints") = py::none(),
           py::arg("obligations") = std::vector<std::string>{}, py::arg("priority") = 0,
           py::arg("source") = py::none())
      .def_static(
          "from_dict", [](py::handle v) { return qv::PolicyRule::from_dict(to_value(v)); },
          py::arg("value"))
      .def_property_readonly("policy_id", &qv::PolicyRule::policy_id)
      .def_property_readonly("issuer", &qv::PolicyRule::issuer)
      .def_property_readonly("target", &qv::PolicyRule::target)
      .def_property_readonly("effect", &qv::PolicyRule::effect)
      .def_property_readonly("actions", &qv::PolicyRule::actions)
      .def_property_readonly("subjects", &qv::PolicyRule::subjects)
      .def_property_readonly("purposes", &qv::PolicyRule::purposes)
      .def_property_readonly("constraints",
                             [](const qv::PolicyRule& r) { return from_object(r.constraints()); })
      .def_property_readonly("obligations", &qv::PolicyRule::obligations)
      .def_property_readonly("priority", &qv::PolicyRule::priority)
      .def_property_readonly("source",
                             [](const qv::PolicyRule& r) { return from_object(r.source()); })
      .def("to_dict", [](const qv::PolicyRule& r) { return from_object(r.to_dict()); })
      .def(py::self == py::self);

  py::class_<qv::Decision>(m, "Decision", "The policy engine's answer for one request.")
      .def(py::init([](bool allowed, std::string reason, std::string request_digest,
                       std::string policy_digest, std::vector<std::string> matched_policy_ids,
                       std::vector<std::string> obligations, const py::object& tier) {
             // required_approval_tier goes through to_int, so True or 1.0 raises InvalidInput
             // rather than becoming 1.
             return qv::Decision{
                 .allowed = allowed,
                 .reason = std::move(reason),
                 .request_digest = std::move(request_digest),
                 .policy_digest = std::move(policy_digest),
                 .matched_policy_ids = std::move(matched_policy_ids),
                 .obligations = std::move(obligations),
                 .required_approval_tier = to_int(tier, "required_approval_tier").value()};
           }),
           py::kw_only(), py::arg("allowed"), py::arg("reason"), py::arg("request_digest"),
           py::arg("policy_digest"), py::arg("matched_policy_ids") = std::vector<std::string>{},
           py::arg("obligations") = std::vector<std::string>{},
           py::arg("required_approval_tier") = 0)
      .def_readonly("allowed", &qv::Decision::allowed)
      .def_readonly("reason", &qv::Decision::reason)
      .def_readonly("request_digest", &qv::Decision::request_digest)
      .def_readonly("policy_digest", &qv::Decision::policy_digest)
      .def_readonly("matched_policy_ids", &qv::Decision::matched_policy_ids)
      .def_readonly("obligations", &qv::Decision::obligations)
      .def_readonly("required_approval_tier", &qv::Decision::required_approval_tier)
      .def("to_dict", [](const qv::Decision& d) { return from_object(d.to_dict()); })
      .def(py::self == py::self);

  // Policy ----------------------------------------------------------------------
  py::class_<qv::PolicyEngine, std::shared_ptr<qv::PolicyEngine>>(
      m, "PolicyEngine",
      "Evaluates requests against rules. evaluate may run from several threads at once; add "
      "must not run concurrently with anything else.")
      .def(py::init([](std::vector<qv::PolicyRule> rules,
                       std::optional<std::vector<std::string>> trusted, const py::object& max_age,
                       const py::object& skew, bool require_known_actions) {
             // By default requests may be 300 seconds old with 5 seconds of clock skew, and
             // unknown actions are not required to be refused.
             return std::make_shared<qv::PolicyEngine>(
                 std::move(rules), engine_options(trusted, max_age, skew, require_known_actions));
           }),
           py::arg("rules") = std::vector<qv::PolicyRule>{}, py::kw_only(),
           py::arg("trusted_policy_issuers") = py::none(), py::arg("request_max_age_seconds") = 300,
           py::arg("clock_skew_seconds") = 5, py::arg("require_known_actions") = false)
      .def_static(
          "from_odrl",
          [](py::handle document, std::optional<std::vector<std::string>> trusted,
             const py::object& max_age, const py::object& skew, bool require_known_actions) {
            auto rules = qv::odrl::odrl_to_rules(to_value(document));
            return std::make_shared<qv::PolicyEngine>(
                std::move(rules), engine_options(trusted, max_age, skew, require_known_actions));
          },
          py::arg("document"), py::kw_only(), py::arg("trusted_policy_issuers") = py::none(),
          py::arg("request_max_age_seconds") = 300, py::arg("clock_skew_seconds") = 5,
          py::arg("require_known_actions") = false,
          "An engine over the rules of an ODRL policy document.")
      .def_property_readonly("rules", &qv::PolicyEngine::rules)
      .def("__len__", &qv::PolicyEngine::size)
      .def_property_readonly("policy_digest", &qv::PolicyEngine::policy_digest)
      .def("trusts", &qv::PolicyEngine::trusts, py::arg("issuer"))
      .def(
          "add", [](qv::PolicyEngine& e, std::vector<qv::PolicyRule> rules) { e.add(rules); },
          py::arg("rules"))
      .def(
          "evaluate",
          [](const qv::PolicyEngine& e, const qv::ActionRequest& request, const py::object& now) {
            // now is converted while the GIL is held, because to_instant calls utcoffset() in
            // Python. Only evaluate itself runs without the GIL.
            const std::optional<qv::Instant> at = to_instant_opt(now);
            py::gil_scoped_release nogil;
            // Without now, the one-argument evaluate overload is called instead of being passed a
            // time.
            return at ? e.evaluate(request, *at) : e.evaluate(request);
          },
          py::arg("request"), py::kw_only(), py::arg("now") = py::none());

  m.def(
      "rules_to_odrl",
      [](const std::vector<qv::PolicyRule>& rules, std::string_view policy_uid,
         std::string_view assigner) {
        return from_object(qv::odrl::rules_to_odrl(rules, policy_uid, assigner));
      },
      py::arg("rules"), py::arg("policy_uid"), py::arg("assigner"),
      "One ODRL policy document over the rules, every statement attributed to `assigner`.");
  m.def(
      "odrl_to_rules",
      [](py::handle document) { return qv::odrl::odrl_to_rules(to_value(document)); },
      py::arg("document"), "The rules of an ODRL policy document: permissions, then prohibitions.");

  py::class_<LockedJournal, std::shared_ptr<LockedJournal>>(
      m, "ActionJournal",
      "The append-only record of executed actions; safe to share between threads.")
      .def(py::init([] { return std::make_shared<LockedJournal>(); }))
      .def("__len__",
           [](const LockedJournal& j) {
             // Each journal method takes the mutex through lock_released. It waits without holding
             // the GIL and shares one lock with any gatekeeper using this journal.
             auto lock = lock_released(j.mutex);
             return j.size();
           })
      .def(
          "record",
          [](LockedJournal& j, std::string action, std::string target, const py::object& at) {
            // The time is converted before the lock is taken, so the Python utcoffset() call
            // happens outside it.
            const std::optional<qv::Instant> when = to_instant_opt(at);
            auto lock = lock_released(j.mutex);
            return from_object(j.record(std::move(action), std::move(target), when).to_dict());
          },
          py::arg("action"), py::arg("target"), py::arg("at") = py::none())
      .def("entries", [](const LockedJournal& j) {
        auto lock = lock_released(j.mutex);
        py::list out;
        // Entries are converted to dicts while the lock is held, so the returned list is one
        // consistent snapshot.
        for (const auto& e : j.view()) out.append(from_object(e.to_dict()));
        return out;
      });

  py::class_<qv::ForbiddenCombination>(
      m, "ForbiddenCombination",
      "Actions that must not all happen: once every (action, target) pattern pair has a match "
      "in the journal (inside the window), requests the trigger covers are denied. Immutable.")
      .def(py::init([](std::string combination_id,
                       std::vector<std::pair<std::string, std::string>> patterns,
                       const py::object& window_seconds,
                       std::optional<std::pair<std::string, std::string>> trigger) {
             // window_seconds must be an int or None; a float or a bool raises InvalidInput.
             qv::ForbiddenCombinationInit init{
                 .combination_id = std::move(combination_id),
                 .patterns = {},
                 .window_seconds = to_int_opt(window_seconds, "window_seconds")};
             for (auto& [action, target] : patterns) {
               init.patterns.push_back({.action = std::move(action), .target = std::move(target)});
             }
             // With no trigger, init.trigger stays unset.
             if (trigger) {
               init.trigger = qv::ActionTargetPattern{.action = std::move(trigger->first),
                                                      .target = std::move(trigger->second)};
             }
             return qv::ForbiddenCombination(std::move(init));
           }),
           py::kw_only(), py::arg("combination_id"), py::arg("patterns"),
           py::arg("window_seconds") = py::none(), py::arg("trigger") = py::none(),
           "patterns: (action, target) glob pairs; trigger: an (action, target) pair, or None "
           "to deny every request. InvalidInput with the first failed check.")
      .def_property_readonly("combination_id", &qv::ForbiddenCombination::combination_id)
      .def_property_readonly("window_seconds", &qv::ForbiddenCombination::window_seconds)
      .def("to_dict", [](const qv::ForbiddenCombination& c) { return from_object(c.to_dict()); })
      .def(py::self == py::self);

  py::class_<qv::SequencePolicy, std::shared_ptr<qv::SequencePolicy>>(
      m, "SequencePolicy", "Forbidden combinations of actions over the journal.")
      .def(py::init([](std::vector<qv::ForbiddenCombination> combinations) {
             return std::make_shared<qv::SequencePolicy>(std::move(combinations));
           }),
           py::arg("combinations") = std::vector<qv::ForbiddenCombination>{},
           "InvalidInput 'combination_id values must be unique' for a repeated id.")
      .def_property_readonly("combinations", &qv::SequencePolicy::combinations)
      .def_static(
          "from_odrl",
          [](py::handle document) {
            return std::make_shared<qv::SequencePolicy>(
                qv::odrl::odrl_to_sequence_policy(to_value(document)));
          },
          py::arg("document"), "The sequence policy of an ODRL policy document.")
      .def(
          "evaluate",
          [](const qv::SequencePolicy& s, const qv::ActionRequest& request,
             const LockedJournal& journal) {
            // The journal stays locked for the whole evaluation, so no record call or gatekeeper
            // appends to it in the middle of the check.
            auto lock = lock_released(journal.mutex);
            return from_object(s.evaluate(request, journal).to_dict());
          },
          py::arg("request"), py::arg("journal"));

  // Issuance --------------------------------------------------------------------
  py::class_<qv::CapabilityIssuer, std::shared_ptr<qv::CapabilityIssuer>>(
      m, "CapabilityIssuer", "Signs short-lived, single-use capabilities; thread-safe.")
      .def(py::init([](py::handle key_pair) {
             // Either a module signer or any Python object with kid and sign_envelope is accepted,
             // through to_signer.
             return std::make_shared<qv::CapabilityIssuer>(to_signer(key_pair));
           }),
           py::arg("key_pair"),
           "key_pair: any envelope signer, a Python object with `kid` and `sign_envelope` "
           "included.")
      .def_property_readonly("kid", &qv::CapabilityIssuer::kid)
      .def(
          "issue",
          [](const qv::CapabilityIssuer& is, const qv::ActionRequest& request,
             const qv::Decision& decision, const py::object& ttl, const py::object& now) {
            // The options are built while the GIL is held; ttl_seconds may be an int or a float
            // but not a bool.
            const qv::IssueOptions options{.ttl_seconds = to_seconds(ttl, "ttl_seconds"),
                                           .now = to_instant_opt(now)};
            qv::Object env;
            {
              py::gil_scoped_release nogil;
              env = is.issue(request, decision, options);
            }
            return from_object(env);
          },
          py::arg("request"), py::arg("decision"), py::kw_only(), py::arg("ttl_seconds") = 30,
          py::arg("now") = py::none(), "A version 0.1 capability envelope.")
      .def(
          "issue_scoped",
          [](const qv::CapabilityIssuer& is, const qv::ActionRequest& request,
             const qv::Decision& decision, const py::object& ttl,
             std::optional<std::vector<std::string>> actions,
             std::optional<std::vector<std::string>> purposes, std::optional<std::string> target,
             const py::object& tier, bool delegation_allowed, const py::object& depth,
             std::optional<std::vector<std::string>> allowlist, std::string wire_version,
             const py::object& now) {
            // All Python arguments are converted by scoped_options before the GIL is released for
            // signing.
            const qv::IssueScopedOptions options = scoped_options(
                ttl, std::move(actions), std::move(purposes), std::move(target), tier,
                delegation_allowed, depth, std::move(allowlist), std::move(wire_version), now);
            qv::Object env;
            {
              py::gil_scoped_release nogil;
              env = is.issue_scoped(request, decision, options);
            }
            return from_object(env);
          },
          py::arg("request"), py::arg("decision"), py::kw_only(), py::arg("ttl_seconds") = 30,
          py::arg("actions") = py::none(), py::arg("purposes") = py::none(),
          py::arg("target") = py::none(), py::arg("approval_tier") = 0,
          py::arg("delegation_allowed") = false, py::arg("max_delegation_depth") = 0,
          py::arg("delegate_allowlist") = py::none(), py::arg("wire_version") = "0.2",
          py::arg("now") = py::none(), "A version 0.2 (or 1.0) root capability envelope.")
      .def(
          "issue_attenuated",
          [](const qv::CapabilityIssuer& is, py::handle parent, std::optional<std::string> agent,
             std::optional<std::vector<std::string>> actions, std::optional<std::string> target,
             std::optional<std::vector<std::string>> purposes, const py::object& ttl,
             const py::object& max_force, const py::object& max_velocity,
             std::optional<std::vector<std::string>> zones,
             std::optional<std::string> delegate_agent,
             std::optional<qv::ActionRequest> delegate_request, const py::object& now) {
            // The parent is converted while the GIL is held. issue_attenuated then runs without
            // the GIL, and a Python signer takes it back to sign.
            const qv::Value parent_env = to_value(parent);
            const qv::AttenuationOptions options{
                .agent = std::move(agent),
                .actions = std::move(actions),
                .target = std::move(target),
                .purposes = std::move(purposes),
                .ttl_seconds = to_int_opt(ttl, "ttl_seconds"),
                .max_force_newtons = to_number_opt(max_force, "max_force_newtons"),
                .max_velocity_mps = to_number_opt(max_velocity, "max_velocity_mps"),
                .allowed_zones = std::move(zones),
                .delegate_agent = std::move(delegate_agent),
                .delegate_request = std::move(delegate_request),
                .now = to_instant_opt(now)};
            qv::Object env;
            {
              py::gil_scoped_release nogil;
              env = is.issue_attenuated(parent_env, options);
            }
            return from_object(env);
          },
          py::arg("parent"), py::kw_only(), py::arg("agent") = py::none(),
          py::arg("actions") = py::none(), py::arg("target") = py::none(),
          py::arg("purposes") = py::none(), py::arg("ttl_seconds") = py::none(),
          py::arg("max_force_newtons") = py::none(), py::arg("max_velocity_mps") = py::none(),
          py::arg("allowed_zones") = py::none(), py::arg("delegate_agent") = py::none(),
          py::arg("delegate_request") = py::none(), py::arg("now") = py::none(),
          "Verifies a parent signed by this issuer, derives a narrower child and signs it.");

  m.def(
      "attenuate_capability",
      [](py::handle parent, std::optional<std::string> agent,
         std::optional<std::vector<std::string>> actions, std::optional<std::string> target,
         std::optional<std::vector<std::string>> purposes, const py::object& ttl,
         const py::object& max_force, const py::object& max_velocity,
         std::optional<std::vector<std::string>> zones, std::optional<std::string> delegate_agent,
         std::optional<qv::ActionRequest> delegate_request, const py::object& now) {
        // The parent must be a dict payload, not an envelope. Nothing is signed, and the GIL is
        // kept throughout.
        const qv::Object parent_payload = to_object(parent);
        const qv::AttenuationOptions options{
            .agent = std::move(agent),
            .actions = std::move(actions),
            .target = std::move(target),
            .purposes = std::move(purposes),
            .ttl_seconds = to_int_opt(ttl, "ttl_seconds"),
            .max_force_newtons = to_number_opt(max_force, "max_force_newtons"),
            .max_velocity_mps = to_number_opt(max_velocity, "max_velocity_mps"),
            .allowed_zones = std::move(zones),
            .delegate_agent = std::move(delegate_agent),
            .delegate_request = std::move(delegate_request),
            .now = to_instant_opt(now)};
        return from_object(qv::attenuate_capability(parent_payload, options));
      },
      py::arg("parent"), py::kw_only(), py::arg("agent") = py::none(),
      py::arg("actions") = py::none(), py::arg("target") = py::none(),
      py::arg("purposes") = py::none(), py::arg("ttl_seconds") = py::none(),
      py::arg("max_force_newtons") = py::none(), py::arg("max_velocity_mps") = py::none(),
      py::arg("allowed_zones") = py::none(), py::arg("delegate_agent") = py::none(),
      py::arg("delegate_request") = py::none(), py::arg("now") = py::none(),
      "The unsigned child payload of a parent capability payload; InvalidInput on refusal.");
  m.def(
      "verify_attenuation",
      [](py::handle child, py::handle parent) {
        // Both payloads are converted before the GIL is released for the check.
        const qv::Value c = to_value(child), p = to_value(parent);
        py::gil_scoped_release nogil;
        return qv::verify_attenuation(c, p);
      },
      py::arg("child"), py::arg("parent"),
      "True when the child payload is a valid narrowing of the parent payload.");

  // Replay stores and revocation ------------------------------------------------
  py::class_<qv::ReplayStore, std::shared_ptr<qv::ReplayStore>>(m, "ReplayStore")
      .def(
          "consume_once",
          [](qv::ReplayStore& s, std::string capability_id, py::handle expires_at) {
            // expires_at must be an aware datetime and is converted before the GIL is released.
            const qv::Instant exp = to_instant(expires_at);
            py::gil_scoped_release nogil;
            return s.consume_once(capability_id, exp);
          },
          py::arg("capability_id"), py::arg("expires_at"));
  py::class_<qv::InMemoryReplayStore, qv::ReplayStore, std::shared_ptr<qv::InMemoryReplayStore>>(
      m, "InMemoryReplayStore", "Process-local consumed ids; thread-safe.")
      .def(py::init([](const py::object& clock) {
             // A Python clock, when given, is called under the GIL at each reading; None passes a
             // null Clock.
             return std::make_shared<qv::InMemoryReplayStore>(
                 qv::InMemoryReplayStoreOptions{.clock = to_clock(clock)});
           }),
           py::kw_only(), py::arg("clock") = py::none())
      .def("__len__", &qv::InMemoryReplayStore::size);
  py::class_<qv::SQLiteReplayStore, qv::ReplayStore, std::shared_ptr<qv::SQLiteReplayStore>>(
      m, "SQLiteReplayStore",
      "Consumed ids in one SQLite file, shared between gates and processes; thread-safe.")
      .def(py::init([](std::string path, double busy_timeout_seconds, const py::object& clock) {
             // The timeout in seconds is multiplied by 1000 and truncated toward zero. So 5.0
             // gives 5000 ms, 0.0015 gives 1 ms and 0.0009 gives 0 ms.
             return std::make_shared<qv::SQLiteReplayStore>(
                 std::move(path), qv::SQLiteReplayStoreOptions{
                                      .busy_timeout = std::chrono::milliseconds(
                                          static_cast<std::int64_t>(busy_timeout_seconds * 1000)),
                                      .clock = to_clock(clock)});
           }),
           py::arg("path"), py::kw_only(), py::arg("busy_timeout_seconds") = 5.0,
           py::arg("clock") = py::none())
      .def_property_readonly("path", &qv::SQLiteReplayStore::path);
  py::class_<ClosablePostgresStore, qv::ReplayStore, std::shared_ptr<ClosablePostgresStore>>(
      m, "PostgresReplayStore",
      "Consumed ids in one PostgreSQL database, shared by every gate that points at it; "
      "thread-safe. A context manager: leaving the block (or close()) closes its connections, "
      "and every later call raises StorageError, so a gate still holding it refuses.")
      .def(py::init([](std::string url, std::optional<std::string> password,
                       std::optional<std::string> password_file,
                       std::optional<std::string> tls_ca_file, const py::object& timeout_seconds,
                       const py::object& pool_size) {
             // The two password sources exclude each other. With neither given, the password is an
             // empty string.
             if (password && password_file) {
               throw qv::InvalidInput("give password or password_file, not both");
             }
             // bool is refused before the int and float checks, since True would pass
             // PyLong_Check.
             if (PyBool_Check(timeout_seconds.ptr()) ||
                 !(PyLong_Check(timeout_seconds.ptr()) || PyFloat_Check(timeout_seconds.ptr()))) {
               throw qv::InvalidInput("timeout_seconds must be a number");
             }
             const double timeout = timeout_seconds.cast<double>();
             // Out-of-range values are left to the store's own check.
             const double ms =
                 std::isfinite(timeout) ? std::clamp(timeout * 1000.0, -1.0, 1e12) : -1.0;
             // std::ceil rounds part of a millisecond up, so 0.0004 s becomes 1 ms rather than 0.
             // The upper clamp at 1e12 keeps the int64 cast in range.
             qv::PostgresReplayStoreOptions options{
                 .url = std::move(url),
                 .password = password        ? std::move(*password)
                             : password_file ? qv::read_replay_store_password(*password_file)
                                             : std::string(),
                 .tls_ca_file = tls_ca_file ? std::optional<std::filesystem::path>(*tls_ca_file)
                                            : std::nullopt,
                 .timeout = std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(ms))),
                 .pool_size = to_int(pool_size, "pool_size")};
             // The password file is read above, while the GIL is held. The constructor connects to
             // the database, so it runs without the GIL.
             py::gil_scoped_release nogil;
             return std::make_shared<ClosablePostgresStore>(std::move(options));
           }),
           py::arg("url"), py::kw_only(), py::arg("password") = py::none(),
           py::arg("password_file") = py::none(), py::arg("tls_ca_file") = py::none(),
           py::arg("timeout_seconds") = 5.0, py::arg("pool_size") = 8,
           "Connects once and creates the table when absent. url: "
           "postgresql://[user@]host[:port]/dbname[?sslmode=...] (verify-full by default). "
           "InvalidInput for bad options, StorageError when the database cannot be reached.")
      .def(
          "purge_expired",
          [](ClosablePostgresStore& s) {
            // The database work runs without the GIL.
            py::gil_scoped_release nogil;
            return s.purge_expired();
          },
          "Removes one batch of ids whose retention has passed; how many it removed.")
      .def_property_readonly("location", &ClosablePostgresStore::location,
                             "The database URL without userinfo, for logs.")
      .def_property_readonly("closed", &ClosablePostgresStore::closed)
      .def(
          "close",
          [](ClosablePostgresStore& s) {
            // Waiting for calls in flight happens without the GIL, so Python threads running those
            // calls can finish.
            py::gil_scoped_release nogil;
            s.close();
          },
          "Closes the connections once the calls in flight end; idempotent.")
      .def("__enter__", [](std::shared_ptr<ClosablePostgresStore> s) { return s; })
      .def("__exit__", [](ClosablePostgresStore& s, py::args) {
        // Returns None, so an exception raised inside the with block still propagates after the
        // store is closed.
        py::gil_scoped_release nogil;
        s.close();
      });

  py::class_<qv::RevocationList, std::shared_ptr<qv::RevocationList>>(
      m, "RevocationList", "Revoked capability ids; thread-safe (reader-writer lock).")
      .def(py::init([] { return std::make_shared<qv::RevocationList>(); }))
      .def_static(
          "from_dict",
          [](py::handle v) {
            return std::make_shared<qv::RevocationList>(qv::RevocationList::from_dict(to_value(v)));
          },
          py::arg("value"))
      .def(
          "revoke",
          [](qv::RevocationList& l, std::string capability_id, std::optional<std::string> reason,
             const py::object& at) {
            // The revocation entry is returned as a dict. A None `at` stays absent in the options.
            return from_object(
                l.revoke(std::move(capability_id),
                         qv::RevokeOptions{.reason = std::move(reason), .at = to_instant_opt(at)})
                    .to_dict());
          },
          py::arg("capability_id"), py::kw_only(), py::arg("reason") = py::none(),
          py::arg("at") = py::none())
      .def(
          "is_revoked",
          [](const qv::RevocationList& l, py::handle id) { return l.is_revoked(to_value(id)); },
          py::arg("capability_id"))
      .def("__len__", &qv::RevocationList::size)
      .def("to_dict", [](const qv::RevocationList& l) { return from_object(l.to_dict()); })
      .def("digest", &qv::RevocationList::digest);

  // Revocation and policy bundles ------------------------------------------------
  m.def(
      "build_revocation_bundle",
      [](const qv::RevocationList& list, std::string_view issuer, const py::object& version,
         std::optional<std::string> previous_bundle_digest, const py::object& issued_at) {
        // version must be an int. A None previous_bundle_digest and a None issued_at stay absent.
        return from_object(qv::build_revocation_bundle(
            list, issuer,
            qv::RevocationBundleOptions{.version = to_int(version, "version"),
                                        .previous_bundle_digest = std::move(previous_bundle_digest),
                                        .issued_at = to_instant_opt(issued_at)}));
      },
      py::arg("revocation_list"), py::arg("issuer"), py::kw_only(), py::arg("version") = 1,
      py::arg("previous_bundle_digest") = py::none(), py::arg("issued_at") = py::none(),
      "The unsigned body of a revocation bundle carrying a snapshot of the list.");
  m.def(
      "bundle_digest", [](py::handle bundle) { return qv::bundle_digest(to_object(bundle)); },
      py::arg("bundle"), "The digest of a whole revocation bundle body.");
  m.def(
      "sign_revocation_bundle",
      [](py::handle bundle, py::handle key_pair) {
        // The body must be a dict and the signer is resolved before the GIL is released. A Python
        // signer takes it back to sign.
        const qv::Object body = to_object(bundle);
        const auto signer = to_signer(key_pair);
        qv::Object env;
        {
          py::gil_scoped_release nogil;
          env = qv::sign_revocation_bundle(body, *signer);
        }
        return from_object(env);
      },
      py::arg("bundle"), py::arg("key_pair"));
  m.def(
      "verify_revocation_bundle",
      [](py::handle envelope, std::optional<std::vector<std::string>> trusted_authorities,
         std::optional<std::string> expected_previous_digest) {
        // trusted_authorities of None becomes an empty optional through to_trusted_set, which
        // differs from [], an empty set.
        const qv::Value env = to_value(envelope);
        const qv::VerifyRevocationBundleOptions options{
            .trusted_authorities = to_trusted_set(trusted_authorities),
            .expected_previous_digest = std::move(expected_previous_digest)};
        py::gil_scoped_release nogil;
        return std::make_shared<qv::RevocationList>(qv::verify_revocation_bundle(env, options));
      },
      py::arg("envelope"), py::kw_only(), py::arg("trusted_authorities") = py::none(),
      py::arg("expected_previous_digest") = py::none(),
      "The revocations of a verified bundle; InvalidInput with the reason otherwise.");
  m.def(
      "build_policy_bundle",
      [](std::string_view policy_id, const std::vector<qv::PolicyRule>& rules,
         std::string_view issuer, py::handle version, const py::object& previous_version_digest,
         const py::object& issued_at, const py::object& not_before, const py::object& not_after) {
        // version and previous_version_digest go through to_value, so any JSON value passes here.
        // A None previous_version_digest becomes JSON null rather than being left out.
        return from_object(qv::build_policy_bundle(
            policy_id, rules, issuer,
            qv::BuildPolicyBundleOptions{
                .version = to_value(version),
                .previous_version_digest = to_value(previous_version_digest),
                .issued_at = to_instant_opt(issued_at),
                .not_before = to_instant_opt(not_before),
                .not_after = to_instant_opt(not_after)}));
      },
      py::arg("policy_id"), py::arg("rules"), py::arg("issuer"), py::kw_only(),
      py::arg("version") = 1, py::arg("previous_version_digest") = py::none(),
      py::arg("issued_at") = py::none(), py::arg("not_before") = py::none(),
      py::arg("not_after") = py::none(), "The unsigned payload of a policy bundle.");
  m.def(
      "sign_policy_bundle",
      [](py::handle body, py::handle key_pair) {
        // Unlike sign_revocation_bundle, the body is taken as any JSON value rather than required
        // to be a dict.
        const qv::Value b = to_value(body);
        const auto signer = to_signer(key_pair);
        qv::Object env;
        {
          py::gil_scoped_release nogil;
          env = qv::sign_policy_bundle(b, *signer);
        }
        return from_object(env);
      },
      py::arg("body"), py::arg("key_pair"));
  m.def(
      "verify_policy_bundle",
      [](py::handle envelope, std::optional<std::vector<std::string>> trusted_authorities,
         std::optional<std::string> expected_policy_id, const py::object& now) {
        const qv::Value env = to_value(envelope);
        const qv::VerifyPolicyBundleOptions options{
            .trusted_authorities = to_trusted_set(trusted_authorities),
            .expected_policy_id = std::move(expected_policy_id),
            .now = to_instant_opt(now)};
        // Declared before the released block so that the result can be assigned inside it and read
        // after the GIL is back.
        qv::VerifiedPolicyBundle verified;
        {
          py::gil_scoped_release nogil;
          verified = qv::verify_policy_bundle_rules(env, options);
        }
        // Returns a tuple of the payload as a dict and the rules as PolicyRule objects.
        return py::make_tuple(from_object(*verified.payload), verified.rules);
      },
      py::arg("envelope"), py::kw_only(), py::arg("trusted_authorities") = py::none(),
      py::arg("expected_policy_id") = py::none(), py::arg("now") = py::none(),
      "(payload, rules) of a verified policy bundle; the reason as the error otherwise.");

  // The gate ----------------------------------------------------------------------
  py::class_<qv::VerifiedCapability>(m, "VerifiedCapability",
                                     "The claims of a capability a gate verified and consumed.")
      .def_property_readonly(
          "claims", [](const qv::VerifiedCapability& c) { return from_object(c.claims()); })
      .def_property_readonly(
          "authorized_at",
          [](const qv::VerifiedCapability& c) { return from_instant(c.authorized_at()); })
      .def(
          "__getitem__",
          [](const qv::VerifiedCapability& c, std::string_view name) {
            return from_value(c[name]);
          },
          py::arg("name"))
      .def("__contains__", &qv::VerifiedCapability::contains, py::arg("name"))
      .def("__len__", &qv::VerifiedCapability::size);

  py::class_<qv::ActionGate, std::shared_ptr<qv::ActionGate>>(
      m, "ActionGate",
      "Verifies a capability against the request executed now and consumes it once; "
      "authorize may run from several threads at once.")
      .def(py::init([](std::optional<std::vector<std::string>> trusted,
                       std::shared_ptr<qv::ReplayStore> store,
                       std::shared_ptr<qv::RevocationList> revocations) {
             // trusted_issuers of None becomes an empty set here, not an absent one. A None store
             // or list passes as a null pointer.
             return std::make_shared<qv::ActionGate>(
                 qv::ActionGateOptions{.trusted_issuers = to_string_set(trusted),
                                       .replay_store = std::move(store),
                                       .revocation_list = std::move(revocations)});
           }),
           py::kw_only(), py::arg("trusted_issuers") = py::none(),
           py::arg("replay_store") = nullptr, py::arg("revocation_list") = nullptr)
      .def(
          "authorize",
          [](const qv::ActionGate& g, py::handle capability, const qv::ActionRequest& request,
             const py::object& now, const py::object& parent) {
            // options holds a pointer into parent_env, which lives until the lambda returns and so
            // outlasts authorize.
            const qv::Value cap = to_value(capability);
            const std::optional<qv::Value> parent_env = to_value_opt(parent);
            const qv::AuthorizeOptions options{
                .now = to_instant_opt(now),
                .parent_capability = parent_env ? &*parent_env : nullptr};
            py::gil_scoped_release nogil;
            return g.authorize(cap, request, options);
          },
          py::arg("capability"), py::arg("request"), py::kw_only(), py::arg("now") = py::none(),
          py::arg("parent_capability") = py::none(),
          "The verified claims; PermissionDenied with the reason, InvalidInput for a bad "
          "envelope.")
      .def_property_readonly("replay_store", &qv::ActionGate::replay_store)
      .def("trusts", &qv::ActionGate::trusts, py::arg("kid"));

  // The same gate's authorize timed in C++ over already converted
  // capabilities, for comparing the Python call's cost with the C++ one: the
  // CPU time of the calling thread (what time.thread_time measures), so time
  // the thread spends descheduled on a busy machine counts on neither side.
  m.def(
      "_time_authorize_loop",
      [](const qv::ActionGate& g, py::list capabilities, const qv::ActionRequest& request,
         py::handle now) {
        // Every capability is converted before timing and the GIL is then released, so only the
        // C++ authorize calls fall inside the measured span.
        std::vector<qv::Value> caps;
        caps.reserve(capabilities.size());
        for (py::handle c : capabilities) caps.push_back(to_value(c));
        const qv::AuthorizeOptions options{.now = to_instant(now)};
        py::gil_scoped_release nogil;
        // CLOCK_THREAD_CPUTIME_ID counts CPU time used by this thread alone.
        const auto thread_seconds = [] {
          timespec ts{};
          ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
          return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
        };
        const double start = thread_seconds();
        // A refusal throws out of the loop, so a time is returned only when every capability
        // passes.
        for (const auto& cap : caps) g.authorize(cap, request, options);
        return thread_seconds() - start;
      },
      py::arg("gate"), py::arg("capabilities"), py::arg("request"), py::arg("now"));

  // Receipts ----------------------------------------------------------------------
  py::class_<LockedReceiptLog, std::shared_ptr<LockedReceiptLog>>(
      m, "ReceiptLog",
      "Executor-signed, hash-chained receipts; safe to share between threads (calls are "
      "serialised).")
      .def(py::init([](py::handle executor_key) {
             // Either a module signer or any Python object with kid and sign_envelope is accepted,
             // through to_signer.
             return std::make_shared<LockedReceiptLog>(to_signer(executor_key));
           }),
           py::arg("executor_key"),
           "executor_key: any envelope signer, a Python object with `kid` and `sign_envelope` "
           "included.")
      .def_property_readonly("entries",
                             [](const LockedReceiptLog& l) {
                               // The entries are copied into a Value and converted while the lock
                               // is held, giving one consistent snapshot.
                               auto lock = lock_released(l.mutex);
                               return from_value(qv::Value(l.entries()));
                             })
      .def("__len__",
           [](const LockedReceiptLog& l) {
             auto lock = lock_released(l.mutex);
             return l.size();
           })
      .def_property_readonly("executor_kid",
                             [](const LockedReceiptLog& l) { return l.executor_kid(); })
      .def(
          "has_receipt",
          [](const LockedReceiptLog& l, std::string_view capability_id) {
            auto lock = lock_released(l.mutex);
            return l.has_receipt(capability_id);
          },
          py::arg("capability_id"))
      .def(
          "restore",
          [](LockedReceiptLog& l, py::handle entries) {
            // Conversion and the list check happen before locking, so a bad argument fails without
            // waiting for the log.
            qv::Value v = to_value(entries);
            if (!v.is_array()) throw qv::WrongType("receipt entries must be a list");
            auto lock = lock_released(l.mutex);
            l.restore(std::move(v.get_array()));
          },
          py::arg("entries"))
      .def(
          "append",
          [](LockedReceiptLog& l, const qv::VerifiedCapability& capability, py::handle result,
             const py::object& evidence_hash, const py::object& started_at,
             const py::object& finished_at, std::optional<qv::ActionRequest> request,
             const py::object& obligation_results, const py::object& failure_reason) {
            // evidence_hash goes through to_value, so None becomes JSON null. obligation_results
            // and failure_reason go through to_value_opt, so None leaves them absent.
            qv::AppendOptions options{.evidence_hash = to_value(evidence_hash),
                                      .started_at = to_instant_opt(started_at),
                                      .finished_at = to_instant_opt(finished_at),
                                      .request = std::move(request),
                                      .obligation_results = to_value_opt(obligation_results),
                                      .failure_reason = to_value_opt(failure_reason)};
            const qv::Value outcome = to_value(result);
            // The mutex is taken first, while the GIL is released by lock_released. The GIL is
            // then released again for signing, and the mutex stays held across both. A Python
            // signer reacquires the GIL inside append.
            auto lock = lock_released(l.mutex);
            qv::Object receipt;
            {
              py::gil_scoped_release nogil;
              receipt = l.append(capability, outcome, options);
            }
            return from_object(receipt);
          },
          py::arg("capability"), py::arg("result") = "succeeded", py::kw_only(),
          py::arg("evidence_hash") = py::none(), py::arg("started_at") = py::none(),
          py::arg("finished_at") = py::none(), py::arg("request") = py::none(),
          py::arg("obligation_results") = py::none(), py::arg("failure_reason") = py::none(),
          "Builds, signs and appends one receipt; returns its envelope.");

  m.def(
      "verify_receipt_chain",
      [](py::handle entries, std::optional<std::vector<std::string>> trusted_executors,
         std::optional<std::vector<std::string>> expected_capability_ids) {
        const qv::Value chain = to_value(entries);
        qv::ReceiptChainOptions options;
        // Each set is assigned only when given, so None keeps the ReceiptChainOptions default
        // while [] sets an empty set.
        if (trusted_executors) options.trusted_executors = to_string_set(trusted_executors);
        if (expected_capability_ids) {
          options.expected_capability_ids = to_string_set(expected_capability_ids);
        }
        py::gil_scoped_release nogil;
        return qv::verify_receipt_chain(chain, options);
      },
      py::arg("entries"), py::kw_only(), py::arg("trusted_executors") = py::none(),
      py::arg("expected_capability_ids") = py::none(),
      "True when every receipt passes the chain checks in order; never raises for bad chains.");

  // Device-request adapters ----------------------------------------------------
  m.def(
      "matter_command_request",
      [](std::string fabric_identity, py::handle node_id, const py::object& endpoint,
         std::string cluster, std::string command, std::string purpose, std::string request_id,
         const py::object& context) {
        // node_id is whatever JSON value MatterNodeId::from_json takes. endpoint must be a real
        // int.
        return qv::devices::matter_command_request(qv::devices::MatterCommandRequestOptions{
            .fabric_identity = std::move(fabric_identity),
            .node_id = qv::devices::MatterNodeId::from_json(to_value(node_id)),
            .endpoint = to_int(endpoint, "endpoint"),
            .cluster = std::move(cluster),
            .command = std::move(command),
            .purpose = std::move(purpose),
            .request_id = std::move(request_id),
            .context = to_value_opt(context)});
      },
      py::kw_only(), py::arg("fabric_identity"), py::arg("node_id"), py::arg("endpoint"),
      py::arg("cluster"), py::arg("command"), py::arg("purpose"), py::arg("request_id"),
      py::arg("context") = py::none(), "The request of one Matter cluster command.");
  m.def(
      "opcua_method_request",
      [](std::string session_identity, std::string server_uri, std::string node_id,
         std::string method, std::string purpose, std::string request_id,
         const py::object& context) {
        return qv::devices::opcua_method_request(
            qv::devices::OpcuaMethodRequestOptions{.session_identity = std::move(session_identity),
                                                   .server_uri = std::move(server_uri),
                                                   .node_id = std::move(node_id),
                                                   .method = std::move(method),
                                                   .purpose = std::move(purpose),
                                                   .request_id = std::move(request_id),
                                                   .context = to_value_opt(context)});
      },
      py::kw_only(), py::arg("session_identity"), py::arg("server_uri"), py::arg("node_id"),
      py::arg("method"), py::arg("purpose"), py::arg("request_id"), py::arg("context") = py::none(),
      "The request of one OPC UA method call.");
  m.def(
      "ros_action_request",
      [](std::string node_identity, std::string action_name, std::string physical_target,
         std::string purpose, std::string request_id, std::optional<std::string> ros_namespace,
         const py::object& context) {
        qv::devices::RosActionRequestOptions options{.node_identity = std::move(node_identity),
                                                     .action_name = std::move(action_name),
                                                     .physical_target = std::move(physical_target),
                                                     .purpose = std::move(purpose),
                                                     .request_id = std::move(request_id),
                                                     .context = to_value_opt(context)};
        // Only a namespace that was given replaces the options' own default.
        if (ros_namespace) options.ros_namespace = std::move(*ros_namespace);
        return qv::devices::ros_action_request(std::move(options));
      },
      py::kw_only(), py::arg("node_identity"), py::arg("action_name"), py::arg("physical_target"),
      py::arg("purpose"), py::arg("request_id"), py::arg("ros_namespace") = py::none(),
      py::arg("context") = py::none(), "The request of one ROS 2 action goal.");
  m.def(
      "describe_wot_actions",
      [](py::handle description) {
        return from_object(qv::devices::describe_wot_actions(to_value(description)));
      },
      py::arg("description"), "The actions a WoT Thing Description offers.");
  m.def(
      "wot_action_request",
      [](py::handle description, std::string action_name, std::string agent, std::string purpose,
         std::string request_id, const py::object& context) {
        return qv::devices::wot_action_request(
            to_value(description),
            qv::devices::WotActionRequestOptions{.action_name = std::move(action_name),
                                                 .agent = std::move(agent),
                                                 .purpose = std::move(purpose),
                                                 .request_id = std::move(request_id),
                                                 .context = to_value_opt(context)});
      },
      py::arg("description"), py::kw_only(), py::arg("action_name"), py::arg("agent"),
      py::arg("purpose"), py::arg("request_id"), py::arg("context") = py::none(),
      "The request of one action a WoT Thing Description offers.");

  // The gatekeeper ----------------------------------------------------------------
  py::class_<qv::GatekeeperOutcome>(m, "GatekeeperOutcome", "What one execute did.")
      .def_property_readonly("allowed", &qv::GatekeeperOutcome::allowed)
      .def_property_readonly("stage", &qv::GatekeeperOutcome::stage)
      .def_property_readonly("reason", &qv::GatekeeperOutcome::reason)
      .def_property_readonly("capability_id", &qv::GatekeeperOutcome::capability_id)
      .def_property_readonly("receipt_id", &qv::GatekeeperOutcome::receipt_id)
      .def_property_readonly("obligation_compliant", &qv::GatekeeperOutcome::obligation_compliant)
      .def_property_readonly("journal_recorded", &qv::GatekeeperOutcome::journal_recorded)
      .def("to_dict", [](const qv::GatekeeperOutcome& o) { return from_object(o.to_dict()); });

  py::class_<PyGatekeeper, std::shared_ptr<PyGatekeeper>>(
      m, "Gatekeeper",
      "The whole action boundary in one call. Calls on one gatekeeper are serialised.")
      .def(py::init([](std::shared_ptr<qv::ActionGate> gate,
                       std::shared_ptr<qv::SequencePolicy> sequence,
                       std::shared_ptr<LockedJournal> journal,
                       std::shared_ptr<LockedReceiptLog> receipt_log,
                       std::optional<std::vector<std::string>> trusted_executors,
                       std::shared_ptr<qv::RevocationList> revocations, const py::object& clock) {
             // journal and receipt_log are copied into the options and then moved into
             // PyGatekeeper. The copy must come first, because the move empties them.
             qv::GatekeeperOptions options{.gate = std::move(gate),
                                           .sequence = std::move(sequence),
                                           .journal = journal,
                                           .receipt_log = receipt_log,
                                           .revocation_list = std::move(revocations),
                                           .clock = to_clock(clock)};
             // None leaves trusted_executors unset, while [] sets an empty set.
             if (trusted_executors) {
               options.trusted_executors =
                   qv::TrustedSet(trusted_executors->begin(), trusted_executors->end());
             }
             return std::make_shared<PyGatekeeper>(std::move(options), std::move(journal),
                                                   std::move(receipt_log));
           }),
           py::kw_only(), py::arg("gate"), py::arg("sequence"), py::arg("journal"),
           py::arg("receipt_log"), py::arg("trusted_executors") = py::none(),
           py::arg("revocation_list") = nullptr, py::arg("clock") = py::none())
      .def(
          "execute",
          [](PyGatekeeper& k, py::handle capability, const qv::ActionRequest& request,
             const py::function& actuator, const py::object& now, const py::object& parent,
             py::handle result, const py::object& evidence_hash,
             const py::object& obligation_results, const py::object& failure_reason) {
            // Every Python argument is converted before the GIL is released. A None
            // parent_capability gives a null pointer into parent_env, which lives until the lambda
            // returns.
            const qv::Value cap = to_value(capability);
            const std::optional<qv::Value> parent_env = to_value_opt(parent);
            qv::ExecuteOptions options{.now = to_instant_opt(now),
                                       .parent_capability = parent_env ? &*parent_env : nullptr,
                                       .result = to_value(result),
                                       .evidence_hash = to_value(evidence_hash),
                                       .obligation_results = to_value_opt(obligation_results),
                                       .failure_reason = to_value_opt(failure_reason)};
            // The actuator takes the GIL back; its Python exception is the
            // action's failure, recorded in the receipt and the outcome.
            const qv::Actuator act = [&actuator](const qv::VerifiedCapability& vc) {
              // The GIL is reacquired for each actuator call. actuator is captured by reference,
              // so act is valid only during this execute.
              py::gil_scoped_acquire gil;
              actuator(vc);
            };
            // After the GIL is released, the locks are taken in one order: gatekeeper, then
            // journal, then receipt log. Journal and log methods each take only their own lock, so
            // no call holds one of them while waiting for another.
            py::gil_scoped_release nogil;
            std::lock_guard<std::mutex> lock(k.mutex);
            std::unique_lock<std::recursive_mutex> journal_lock, log_lock;
            // A gatekeeper built with None for the journal or log has a null pointer there, and
            // nothing is locked for it.
            if (k.journal) journal_lock = std::unique_lock<std::recursive_mutex>(k.journal->mutex);
            if (k.receipt_log) {
              log_lock = std::unique_lock<std::recursive_mutex>(k.receipt_log->mutex);
            }
            // execute runs with every lock held. An actuator that reads the same journal or log on
            // this thread re-enters their recursive mutexes rather than blocking.
            return k.keeper.execute(cap, request, act, options);
          },
          py::arg("capability"), py::arg("request"), py::arg("actuator"), py::kw_only(),
          py::arg("now") = py::none(), py::arg("parent_capability") = py::none(),
          py::arg("result") = "succeeded", py::arg("evidence_hash") = py::none(),
          py::arg("obligation_results") = py::none(), py::arg("failure_reason") = py::none(),
          "Runs the boundary; refusals are outcomes. The actuator is called with the "
          "VerifiedCapability; an exception it raises is the action's failure.");
}
