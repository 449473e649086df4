// The extension module kavori_python: the class KavoriIndex, a read-only handle on one index.
//
// Written on the CPython C API directly, using only what CPython 3.11 through 3.14 all
// provide. Single-phase initialisation, no module state, one heap type kept for the process.
//
// Every method runs on the calling thread with the interpreter lock held from start to end;
// the lock is never released, so calls from several Python threads run one after another.
// The five methods that do index work (open, get_document, search_term, search_boolean,
// reload) first convert their arguments, then run their body through the process-wide
// runtime (`RUNTIME`, created by the first of them and never torn down). num_docs,
// num_segments and field_names never touch the runtime.
//
// Nothing in the core throws; the one exception that can still reach this file is a failed
// allocation (zstd's own included), which every method turns into MemoryError at its
// boundary.

// Python.h comes first: it sets feature macros that the standard headers must see.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "document.h"
#include "error.h"
#include "index/mod.h"
#include "query/boolean.h"
#include "query/collector.h"
#include "query/term.h"
#include "runtime/runtime.h"
#include "runtime/thread_state.h"
#include "schema.h"
#include "segment/reader.h"

namespace kavori::python {
namespace {

// ---------------------------------------------------------------------------------------
// Owned references.

struct DecRef {
  void operator()(PyObject* o) const { Py_DECREF(o); }
};
using PyRef = std::unique_ptr<PyObject, DecRef>;

// The type's short name (its __name__), as the cast messages show it.
std::string type_name(PyObject* obj) {
  PyRef name(PyType_GetName(Py_TYPE(obj)));
  if (!name) {
    PyErr_Clear();
    return Py_TYPE(obj)->tp_name;
  }
  Py_ssize_t len = 0;
  const char* text = PyUnicode_AsUTF8AndSize(name.get(), &len);
  if (text == nullptr) {
    PyErr_Clear();
    return Py_TYPE(obj)->tp_name;
  }
  return std::string(text, static_cast<std::size_t>(len));
}

// A str from UTF-8 bytes that may hold NUL; bytes that are not UTF-8 (none should reach
// here) are replaced rather than failing the error path.
PyObject* text_to_py(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

void raise_text(PyObject* type, std::string_view text) {
  PyRef message(text_to_py(text));
  if (message) PyErr_SetObject(type, message.get());
}

// TypeError "'{}' object cannot be cast as '{}'".
void raise_cast_error(PyObject* obj, std::string_view target) {
  std::string text = "'";
  text += type_name(obj);
  text += "' object cannot be cast as '";
  text += target;
  text += "'";
  raise_text(PyExc_TypeError, text);
}

// Rewrites a pending exception whose type is exactly TypeError (not a subclass) into a new
// TypeError "argument '{name}': {original message}" that takes over the original's cause.
// Any other pending exception is left as it is.
void prefix_argument_error(const char* name) {
#if PY_VERSION_HEX >= 0x030C0000
  PyObject* raised = PyErr_GetRaisedException();
  if (raised == nullptr) return;
  if (Py_TYPE(raised) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
    PyErr_SetRaisedException(raised);
    return;
  }
  PyRef original(raised);
#else
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return;
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value == nullptr || Py_TYPE(value) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
    PyErr_Restore(type, value, traceback);
    return;
  }
  Py_DECREF(type);
  Py_XDECREF(traceback);
  PyRef original(value);
#endif
  PyRef text(PyObject_Str(original.get()));
  if (!text) return;
  PyRef message(PyUnicode_FromFormat("argument '%s': %U", name, text.get()));
  if (!message) return;
  PyRef replacement(PyObject_CallOneArg(PyExc_TypeError, message.get()));
  if (!replacement) return;
  // Steals the cause (which may be null) and marks the context as suppressed.
  PyException_SetCause(replacement.get(), PyException_GetCause(original.get()));
  PyErr_SetObject(PyExc_TypeError, replacement.get());
}

// ---------------------------------------------------------------------------------------
// Argument binding: matches positional and keyword arguments of a fast call to the
// parameter names. Every parameter is required and may be given either way.

bool bind_arguments(const char* method, std::span<const char* const> names, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames, PyObject** slots) {
  const auto count = static_cast<Py_ssize_t>(names.size());
  if (nargs > count) {
    PyErr_Format(PyExc_TypeError,
                 "KavoriIndex.%s() takes %zd positional argument%s but %zd %s given", method, count,
                 count == 1 ? "" : "s", nargs, nargs == 1 ? "was" : "were");
    return false;
  }
  for (Py_ssize_t i = 0; i < count; ++i) slots[i] = i < nargs ? args[i] : nullptr;
  const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    if (!PyUnicode_Check(key)) {
      PyErr_Format(PyExc_TypeError, "KavoriIndex.%s() keywords must be strings", method);
      return false;
    }
    Py_ssize_t slot = -1;
    for (Py_ssize_t i = 0; i < count; ++i) {
      if (PyUnicode_CompareWithASCIIString(key, names[static_cast<std::size_t>(i)]) == 0) {
        slot = i;
        break;
      }
    }
    if (slot < 0) {
      PyErr_Format(PyExc_TypeError, "KavoriIndex.%s() got an unexpected keyword argument '%U'",
                   method, key);
      return false;
    }
    if (slots[slot] != nullptr) {
      PyErr_Format(PyExc_TypeError, "KavoriIndex.%s() got multiple values for argument '%s'",
                   method, names[static_cast<std::size_t>(slot)]);
      return false;
    }
    slots[slot] = args[nargs + k];
  }
  std::size_t missing = 0;
  for (Py_ssize_t i = 0; i < count; ++i) missing += slots[i] == nullptr ? 1 : 0;
  if (missing == 0) return true;
  // 'a', then 'a' and 'b', then 'a', 'b', and 'c', as the interpreter lists them
  std::string list;
  std::size_t listed = 0;
  for (Py_ssize_t i = 0; i < count; ++i) {
    if (slots[i] != nullptr) continue;
    if (listed > 0) {
      if (missing > 2) list += ',';
      list += listed + 1 == missing ? " and " : " ";
    }
    ++listed;
    list += '\'';
    list += names[static_cast<std::size_t>(i)];
    list += '\'';
  }
  PyErr_Format(PyExc_TypeError, "KavoriIndex.%s() missing %zu required positional argument%s: %s",
               method, missing, missing == 1 ? "" : "s", list.c_str());
  return false;
}

// ---------------------------------------------------------------------------------------
// Converters, one per parameter kind. Each returns false with a Python exception set; the
// caller then applies prefix_argument_error with the parameter's name.

// A str (or subclass) to its UTF-8 text. The view lives as long as `obj`.
bool convert_text(PyObject* obj, std::string_view& out) {
  if (!PyUnicode_Check(obj)) {
    raise_cast_error(obj, "str");
    return false;
  }
  Py_ssize_t len = 0;
  const char* text = PyUnicode_AsUTF8AndSize(obj, &len);  // lone surrogates: UnicodeEncodeError
  if (text == nullptr) return false;
  out = std::string_view(text, static_cast<std::size_t>(len));
  return true;
}

// Any object with an integer value (int, bool, __index__) to an unsigned 64-bit integer.
// Negative values and values of 2^64 or more raise the interpreter's OverflowError.
bool convert_u64(PyObject* obj, std::uint64_t& out) {
  PyRef number(PyNumber_Index(obj));
  if (!number) return false;
  const unsigned long long value = PyLong_AsUnsignedLongLong(number.get());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = value;
  return true;
}

bool convert_u32(PyObject* obj, std::uint32_t& out) {
  std::uint64_t value = 0;
  if (!convert_u64(obj, value)) return false;
  if (value > std::numeric_limits<std::uint32_t>::max()) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
  }
  out = static_cast<std::uint32_t>(value);
  return true;
}

constexpr std::uint64_t DEFAULT_LIMIT = 10;

bool convert_limit(PyObject* obj, std::uint64_t& out) {
  if (obj == Py_None) {
    out = DEFAULT_LIMIT;
    return true;
  }
  return convert_u64(obj, out);
}

struct Clause {
  std::string field;
  std::string term;
};

// The length of a clause sequence is only a hint; no more is reserved up front than this,
// so a sequence that claims a huge length cannot force a huge allocation.
constexpr Py_ssize_t MAX_CLAUSE_RESERVE = 1024;

bool convert_clause_item(PyObject* item, std::vector<Clause>& out) {
  if (!PyTuple_Check(item)) {
    raise_cast_error(item, "tuple");
    return false;
  }
  const Py_ssize_t len = PyTuple_GET_SIZE(item);
  if (len != 2) {
    PyErr_Format(PyExc_ValueError, "expected tuple of length %d, but got tuple of length %zd", 2,
                 len);
    return false;
  }
  std::string_view field;
  std::string_view term;
  if (!convert_text(PyTuple_GET_ITEM(item, 0), field)) return false;
  if (!convert_text(PyTuple_GET_ITEM(item, 1), term)) return false;
  out.push_back(Clause{std::string(field), std::string(term)});
  return true;
}

// None, or a sequence (not a str) of (field, term) tuples of two str.
bool convert_clauses(PyObject* obj, std::vector<Clause>& out) {
  if (obj == Py_None) return true;
  if (PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to a list");
    return false;
  }
  if (!PySequence_Check(obj)) {
    raise_cast_error(obj, "Sequence");
    return false;
  }
  const Py_ssize_t hint = PySequence_Size(obj);
  if (hint < 0) {
    PyErr_Clear();
  } else {
    out.reserve(static_cast<std::size_t>(std::min(hint, MAX_CLAUSE_RESERVE)));
  }
  PyRef iter(PyObject_GetIter(obj));
  if (!iter) return false;
  while (PyRef item{PyIter_Next(iter.get())}) {
    if (!convert_clause_item(item.get(), out)) return false;
  }
  return PyErr_Occurred() == nullptr;
}

// ---------------------------------------------------------------------------------------
// Conversion of stored values to Python objects. Both return a new reference, or null with
// a Python exception set when the interpreter cannot create an object.

PyObject* f32_list_to_py(std::span<const float> values) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* item = PyFloat_FromDouble(static_cast<double>(values[i]));
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

PyObject* u32_list_to_py(std::span<const std::uint32_t> values) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* item = PyLong_FromUnsignedLong(values[i]);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

PyObject* str_to_py(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* json_to_py(const JsonValue& value);

PyObject* json_array_to_py(const JsonValue::Array& items) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* item = json_to_py(items[i]);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

PyObject* json_object_to_py(const JsonValue::Object& members) {
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  for (const JsonMember& member : members) {  // ascending order of the keys' UTF-8 bytes
    PyRef key(str_to_py(member.key));
    if (!key) return nullptr;
    PyRef item(json_to_py(member.value));
    if (!item) return nullptr;
    if (PyDict_SetItem(dict.get(), key.get(), item.get()) < 0) return nullptr;
  }
  return dict.release();
}

constexpr std::uint64_t I64_MAX =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// The depth is bounded by the JSON reader's nesting limit, so recursion needs no limit here.
PyObject* json_to_py(const JsonValue& value) {
  return std::visit(
      [](const auto& v) -> PyObject* {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, JsonValue::Null>) {
          return Py_NewRef(Py_None);
        } else if constexpr (std::is_same_v<T, bool>) {
          return PyBool_FromLong(v ? 1 : 0);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          // Inside a json payload an unsigned integer is an int only where it also fits a
          // signed 64-bit integer; above that it becomes the nearest float.
          if (v <= I64_MAX) return PyLong_FromLongLong(static_cast<long long>(v));
          return PyFloat_FromDouble(static_cast<double>(v));
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return PyLong_FromLongLong(v);
        } else if constexpr (std::is_same_v<T, double>) {
          return PyFloat_FromDouble(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return str_to_py(v);
        } else if constexpr (std::is_same_v<T, JsonValue::Array>) {
          return json_array_to_py(v);
        } else {
          static_assert(std::is_same_v<T, JsonValue::Object>);
          return json_object_to_py(v);
        }
      },
      value.value);
}

PyObject* sparse_vector_to_py(const FieldValue::SparseVector& v) {
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  PyRef indices(u32_list_to_py(v.indices));
  if (!indices || PyDict_SetItemString(dict.get(), "indices", indices.get()) < 0) return nullptr;
  PyRef values(f32_list_to_py(v.values));
  if (!values || PyDict_SetItemString(dict.get(), "values", values.get()) < 0) return nullptr;
  return dict.release();
}

PyObject* field_value_to_py(const FieldValue& value) {
  return std::visit(
      [](const auto& v) -> PyObject* {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return str_to_py(v);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          return PyLong_FromUnsignedLongLong(v);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return PyLong_FromLongLong(v);
        } else if constexpr (std::is_same_v<T, double>) {
          return PyFloat_FromDouble(v);
        } else if constexpr (std::is_same_v<T, FieldValue::Bytes>) {
          return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v.data()),
                                           static_cast<Py_ssize_t>(v.size()));
        } else if constexpr (std::is_same_v<T, FieldValue::SparseVector>) {
          return sparse_vector_to_py(v);
        } else if constexpr (std::is_same_v<T, FieldValue::DenseVector>) {
          return f32_list_to_py(v);
        } else {
          static_assert(std::is_same_v<T, JsonValue>);
          return json_to_py(v);
        }
      },
      value.value);
}

// ---------------------------------------------------------------------------------------
// The process-wide runtime: created by the first of the five index-work methods, retried
// after a failed creation, never torn down.

std::mutex RUNTIME_MUTEX;
std::atomic<Runtime*> RUNTIME{nullptr};

// Returns the runtime, creating it on first use; null with SystemError set when it cannot
// be created (the next call tries again).
Runtime* runtime() {
  if (Runtime* existing = RUNTIME.load(std::memory_order_acquire)) return existing;
  std::string failure;
  {
    std::lock_guard lock(RUNTIME_MUTEX);
    if (Runtime* existing = RUNTIME.load(std::memory_order_relaxed)) return existing;
    auto created = Runtime::create();
    if (created) {
      // Deliberately never destroyed: the runtime lives until the process ends, so no
      // exit-time destructor joins its threads.
      Runtime* fresh = created->release();
      RUNTIME.store(fresh, std::memory_order_release);
      return fresh;
    }
    failure = created.error().message();
  }
  // Raised outside the lock: no Python call runs while one of our locks is held.
  raise_text(PyExc_SystemError, "failed to create the asynchronous runtime: " + failure);
  return nullptr;
}

// A core error as RuntimeError: the method's fixed prefix, then the error's message.
void raise_core_error(std::string_view prefix, const Error& error) {
  std::string text(prefix);
  error.write_message(text);
  raise_text(PyExc_RuntimeError, text);
}

// ---------------------------------------------------------------------------------------
// The KavoriIndex object.

struct KavoriIndexObject {
  // clang-format off
  PyObject_HEAD
  // Both set once by open and never changed. The index serves every method except
  // field_names; the schema is this object's own deep copy, used for field-name lookups,
  // field_names and the naming of document entries.
  std::shared_ptr<Index> index;
  // clang-format on
  std::shared_ptr<const Schema> schema;
  // The str of each field name of the schema copy, made by the first document that names
  // the field and kept (both are immutable); null until then. One slot per field.
  std::vector<PyRef> field_name_strs;
};

PyTypeObject* INDEX_TYPE = nullptr;  // created once, kept for the process

KavoriIndexObject* as_index(PyObject* self) {
  if (self == nullptr || Py_TYPE(self) != INDEX_TYPE) {
    raise_cast_error(self == nullptr ? Py_None : self, "KavoriIndex");
    return nullptr;
  }
  return reinterpret_cast<KavoriIndexObject*>(self);
}

void kavori_index_dealloc(PyObject* self) {
  auto* obj = reinterpret_cast<KavoriIndexObject*>(self);
  // May release the index, its segments and its thread pool.
  std::destroy_at(&obj->field_name_strs);
  std::destroy_at(&obj->schema);
  std::destroy_at(&obj->index);
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// Runs a method body, turning the one exception that can reach here, a failed allocation,
// into MemoryError, and anything else into SystemError. The calling thread's exception state
// is made first (runtime/thread_state.h; in the static thread-local block already where the
// build allows), so that a thread's first failed allocation is a MemoryError, not the end of
// the process.
template <class F>
PyObject* guarded(F&& body) noexcept {
  touch_thread_state();
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "internal failure in kavori_python");
    return nullptr;
  }
}

PyObject* hits_to_py(const std::vector<Hit>& hits) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(hits.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < hits.size(); ++i) {
    // The pair takes the two new references as they are made.
    PyRef pair(PyTuple_New(2));
    if (!pair) return nullptr;
    PyObject* doc = PyLong_FromUnsignedLong(hits[i].doc);
    if (doc == nullptr) return nullptr;
    PyTuple_SET_ITEM(pair.get(), 0, doc);
    PyObject* score = PyFloat_FromDouble(static_cast<double>(hits[i].score));
    if (score == nullptr) return nullptr;
    PyTuple_SET_ITEM(pair.get(), 1, score);
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair.release());
  }
  return list.release();
}

// The search body shared by search_term and search_boolean: the core's whole-index search
// over one snapshot of the segment list.
Result<std::vector<Hit>> search_body(const Index& index, const Query& query, std::uint64_t limit) {
  const auto segments = index.segment_readers();
  return search_segments(segments, query, limit);
}

PyObject* run_search(KavoriIndexObject* obj, const Query& query, std::uint64_t limit) {
  Runtime* rt = runtime();
  if (rt == nullptr) return nullptr;
  Result<std::vector<Hit>> hits =
      rt->block_on([&] { return search_body(*obj->index, query, limit); });
  if (!hits) {
    raise_core_error("Search failed: ", hits.error());
    return nullptr;
  }
  return hits_to_py(*hits);
}

// ValueError "Field '{}' not found", with the name exactly as the caller wrote it.
std::optional<Field> lookup_field(const Schema& schema, std::string_view name) {
  std::optional<Field> field = schema.get_field(name);
  if (!field) {
    std::string text = "Field '";
    text += name;
    text += "' not found";
    raise_text(PyExc_ValueError, text);
  }
  return field;
}

// ---------------------------------------------------------------------------------------
// Methods.

PyObject* kavori_index_open(PyObject* /*unused*/, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr const char* NAMES[] = {"path"};
    PyObject* slots[1];
    if (!bind_arguments("open", NAMES, args, nargs, kwnames, slots)) return nullptr;
    std::string_view path;
    if (!convert_text(slots[0], path)) {
      prefix_argument_error("path");
      return nullptr;
    }
    Runtime* rt = runtime();
    if (rt == nullptr) return nullptr;
    struct Opened {
      std::shared_ptr<Index> index;
      std::shared_ptr<const Schema> schema;
    };
    Result<Opened> opened = rt->block_on([&]() -> Result<Opened> {
      KV_ASSIGN_OR_RETURN(std::shared_ptr<Index> index, Index::open(std::string(path)));
      std::shared_ptr<const Schema> copy = index->schema()->deep_copy();
      return Opened{std::move(index), std::move(copy)};
    });
    if (!opened) {
      raise_core_error("Failed to open index: ", opened.error());
      return nullptr;
    }
    std::vector<PyRef> name_slots(opened->schema->fields.size());
    PyObject* self = INDEX_TYPE->tp_alloc(INDEX_TYPE, 0);
    if (self == nullptr) return nullptr;  // the index and the copy are released with `opened`
    auto* obj = reinterpret_cast<KavoriIndexObject*>(self);
    std::construct_at(&obj->index, std::move(opened->index));
    std::construct_at(&obj->schema, std::move(opened->schema));
    std::construct_at(&obj->field_name_strs, std::move(name_slots));
    return self;
  });
}

PyObject* kavori_index_num_docs(PyObject* self, PyObject* /*unused*/) {
  return guarded([&]() -> PyObject* {
    KavoriIndexObject* obj = as_index(self);
    if (obj == nullptr) return nullptr;
    return PyLong_FromUnsignedLong(obj->index->num_docs());
  });
}

PyObject* kavori_index_num_segments(PyObject* self, PyObject* /*unused*/) {
  return guarded([&]() -> PyObject* {
    KavoriIndexObject* obj = as_index(self);
    if (obj == nullptr) return nullptr;
    return PyLong_FromSize_t(obj->index->segment_readers().size());
  });
}

PyObject* kavori_index_field_names(PyObject* self, PyObject* /*unused*/) {
  return guarded([&]() -> PyObject* {
    KavoriIndexObject* obj = as_index(self);
    if (obj == nullptr) return nullptr;
    const auto names = obj->schema->field_names();
    PyRef list(PyList_New(static_cast<Py_ssize_t>(names.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < names.size(); ++i) {
      PyObject* name = str_to_py(names[i]);
      if (name == nullptr) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), name);
    }
    return list.release();
  });
}

// Builds the result dict of a stored document, naming each value by its field in the
// object's schema copy. A field id the copy does not have is skipped; a field stored more
// than once keeps its last value. Key order is not defined.
// The names' str objects are the object's cached ones (see field_name_strs).
PyObject* document_to_py(const Document& doc, KavoriIndexObject* obj) {
  const Schema& schema = *obj->schema;
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [field, value] : doc.field_values) {
    if (field >= schema.fields.size()) continue;
    PyRef item(field_value_to_py(value));
    if (!item) return nullptr;
    PyRef& name = obj->field_name_strs[field];
    if (!name) {
      name.reset(str_to_py(schema.fields[field].name));
      if (!name) return nullptr;
    }
    if (PyDict_SetItem(dict.get(), name.get(), item.get()) < 0) return nullptr;
  }
  return dict.release();
}

PyObject* kavori_index_get_document(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    KavoriIndexObject* obj = as_index(self);
    if (obj == nullptr) return nullptr;
    static constexpr const char* NAMES[] = {"doc_id"};
    PyObject* slots[1];
    if (!bind_arguments("get_document", NAMES, args, nargs, kwnames, slots)) return nullptr;
    std::uint32_t doc_id = 0;
    if (!convert_u32(slots[0], doc_id)) {
      prefix_argument_error("doc_id");
      return nullptr;
    }
    Runtime* rt = runtime();
    if (rt == nullptr) return nullptr;
    // The document is converted inside the body, which runs on this thread with the
    // interpreter lock held.
    bool found = false;
    Result<PyObject*> converted = rt->block_on([&]() -> Result<PyObject*> {
      KV_ASSIGN_OR_RETURN(std::optional<Document> doc, obj->index->doc(doc_id));
      if (!doc) return nullptr;
      found = true;
      return document_to_py(*doc, obj);
    });
    if (!converted) {
      raise_core_error("Failed to get document: ", converted.error());
      return nullptr;
    }
    if (!found) Py_RETURN_NONE;
    return *converted;  // null with the Python error set when a conversion failed
  });
}

PyObject* kavori_index_search_term(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    KavoriIndexObject* obj = as_index(self);
    if (obj == nullptr) return nullptr;
    static constexpr const char* NAMES[] = {"field", "term", "limit"};
    PyObject* slots[3];
    if (!bind_arguments("search_term", NAMES, args, nargs, kwnames, slots)) return nullptr;
    std::string_view field_name;
    std::string_view term;
    std::uint64_t limit = 0;
    if (!convert_text(slots[0], field_name)) {
      prefix_argument_error("field");
      return nullptr;
    }
    if (!convert_text(slots[1], term)) {
      prefix_argument_error("term");
      return nullptr;
    }
    if (!convert_limit(slots[2], limit)) {
      prefix_argument_error("limit");
      return nullptr;
    }
    std::optional<Field> field = lookup_field(*obj->schema, field_name);
    if (!field) return nullptr;
    const TermQuery query(*field, term);
    return run_search(obj, query, limit);
  });
}

PyObject* kavori_index_search_boolean(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    KavoriIndexObject* obj = as_index(self);
    if (obj == nullptr) return nullptr;
    static constexpr const char* NAMES[] = {"must", "should", "must_not", "limit"};
    PyObject* slots[4];
    if (!bind_arguments("search_boolean", NAMES, args, nargs, kwnames, slots)) return nullptr;
    std::vector<Clause> clauses[3];
    for (std::size_t i = 0; i < 3; ++i) {
      if (!convert_clauses(slots[i], clauses[i])) {
        prefix_argument_error(NAMES[i]);
        return nullptr;
      }
    }
    std::uint64_t limit = 0;
    if (!convert_limit(slots[3], limit)) {
      prefix_argument_error("limit");
      return nullptr;
    }
    BooleanQuery query;
    for (std::size_t i = 0; i < 3; ++i) {
      for (const Clause& clause : clauses[i]) {
        std::optional<Field> field = lookup_field(*obj->schema, clause.field);
        if (!field) return nullptr;
        auto term_query = std::make_unique<TermQuery>(*field, clause.term);
        if (i == 0) {
          query.must(std::move(term_query));
        } else if (i == 1) {
          query.should(std::move(term_query));
        } else {
          query.must_not(std::move(term_query));
        }
      }
    }
    return run_search(obj, query, limit);
  });
}

PyObject* kavori_index_reload(PyObject* self, PyObject* /*unused*/) {
  return guarded([&]() -> PyObject* {
    KavoriIndexObject* obj = as_index(self);
    if (obj == nullptr) return nullptr;
    Runtime* rt = runtime();
    if (rt == nullptr) return nullptr;
    Status status = rt->block_on([&] { return obj->index->reload(); });
    if (!status) {
      raise_core_error("Reload failed: ", status.error());
      return nullptr;
    }
    Py_RETURN_NONE;
  });
}

// ---------------------------------------------------------------------------------------
// The type and the module.

template <class F>
PyCFunction as_cfunction(F* fn) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

// Each doc is the signature line, "--", a blank line and the description: the interpreter
// derives __text_signature__ and __doc__ from it.
PyMethodDef INDEX_METHODS[] = {
    {"open", as_cfunction(kavori_index_open), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "open(path)\n--\n\nOpen an existing index"},
    {"num_docs", as_cfunction(kavori_index_num_docs), METH_NOARGS,
     "num_docs($self)\n--\n\nGet the number of documents in the index"},
    {"num_segments", as_cfunction(kavori_index_num_segments), METH_NOARGS,
     "num_segments($self)\n--\n\nGet the number of segments"},
    {"field_names", as_cfunction(kavori_index_field_names), METH_NOARGS,
     "field_names($self)\n--\n\nGet field names"},
    {"get_document", as_cfunction(kavori_index_get_document), METH_FASTCALL | METH_KEYWORDS,
     "get_document($self, doc_id)\n--\n\nGet a document by ID"},
    {"search_term", as_cfunction(kavori_index_search_term), METH_FASTCALL | METH_KEYWORDS,
     "search_term($self, field, term, limit)\n--\n\nSearch the index with a term query"},
    {"search_boolean", as_cfunction(kavori_index_search_boolean), METH_FASTCALL | METH_KEYWORDS,
     "search_boolean($self, must, should, must_not, limit)\n--\n\nSearch with a boolean query"},
    {"reload", as_cfunction(kavori_index_reload), METH_NOARGS,
     "reload($self)\n--\n\nReload the index to see new segments"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot INDEX_SLOTS[] = {
    {Py_tp_doc, const_cast<char*>("Python wrapper for Kavori Index (read-only)")},
    {Py_tp_dealloc, reinterpret_cast<void*>(kavori_index_dealloc)},
    {Py_tp_methods, INDEX_METHODS},
    {0, nullptr},
};

// The class has no module of its own: it reports "builtins". Not a base type, no instances
// from Python (only open makes them), no GC: the object holds no Python references.
PyType_Spec INDEX_SPEC = {
    "builtins.KavoriIndex",
    static_cast<int>(sizeof(KavoriIndexObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    INDEX_SLOTS,
};

PyTypeObject* index_type() {
  if (INDEX_TYPE == nullptr) {
    INDEX_TYPE = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&INDEX_SPEC));
  }
  return INDEX_TYPE;
}

PyModuleDef MODULE_DEF = {
    PyModuleDef_HEAD_INIT,
    "kavori_python",
    "Python module",
    0,  // no per-module state; re-initialisation returns the cached module
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

PyObject* MODULE = nullptr;                       // set once initialisation has succeeded
std::atomic<std::int64_t> FIRST_INTERPRETER{-1};  // the interpreter that imported first

// Appends `name` to the module's __all__, creating the list when there is none.
bool add_to_all(PyObject* module, const char* name) {
  PyObject* dict = PyModule_GetDict(module);  // borrowed
  PyRef key(PyUnicode_FromString("__all__"));
  if (!key) return false;
  PyObject* all = PyDict_GetItemWithError(dict, key.get());  // borrowed
  if (all == nullptr) {
    if (PyErr_Occurred()) return false;
    PyRef list(PyList_New(0));
    if (!list || PyDict_SetItem(dict, key.get(), list.get()) < 0) return false;
    all = list.get();  // the module dict holds it now
  }
  PyRef text(PyUnicode_FromString(name));
  return text && PyList_Append(all, text.get()) == 0;
}

PyObject* init_module() {
  const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id < 0) return nullptr;
  std::int64_t first = -1;
  if (!FIRST_INTERPRETER.compare_exchange_strong(first, id) && first != id) {
    PyErr_SetString(PyExc_ImportError, "kavori_python does not support sub-interpreters");
    return nullptr;
  }
  if (MODULE != nullptr) return Py_NewRef(MODULE);
  PyRef module(PyModule_Create(&MODULE_DEF));
  if (!module) return nullptr;
  PyTypeObject* type = index_type();
  if (type == nullptr) return nullptr;
  if (!add_to_all(module.get(), "KavoriIndex")) return nullptr;
  if (PyModule_AddObjectRef(module.get(), "KavoriIndex", reinterpret_cast<PyObject*>(type)) < 0)
    return nullptr;
  MODULE = Py_NewRef(module.get());  // kept for later initialisations
  return module.release();
}

}  // namespace
}  // namespace kavori::python

PyMODINIT_FUNC PyInit_kavori_python(void) {
  kavori::touch_thread_state();
  try {
    return kavori::python::init_module();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}
