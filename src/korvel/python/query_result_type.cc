// QueryResult: the columns and rows of one query, held as the pipeline produced them and converted
// to Python anew on every call. Nothing converted is kept, and the object never changes.
#include <unicode/uchar.h>

#include <fmt/format.h>

#include <vector>

#include "korvel/base/utf8.h"
#include "korvel/python/arrow_export_py.h"
#include "korvel/python/gc_pause.h"
#include "korvel/python/py_ref.h"
#include "korvel/python/query_result.h"
#include "korvel/python/runtime_convert.h"
#include "korvel/python/types.h"
#include "korvel/query/result_arrow.h"

namespace korvel::python {
namespace {

// Instance layout: the Python object header followed by one owned pointer. The output lives on the
// heap because the interpreter allocates and frees this struct as raw memory and runs no C++
// constructor or destructor for it; make_query_result does the new and query_result_dealloc the
// delete.
struct QueryResultObject {
  PyObject_HEAD
  query::QueryOutput* payload;
};

const query::QueryOutput& payload(PyObject* self) { return *reinterpret_cast<QueryResultObject*>(self)->payload; }

constexpr const char kQueryResultDoc[] =
    "The result of a Cypher query: wraps the result rows and exposes them to Python as a list of\n"
    "dicts and as Arrow, pandas and polars tables.";

// Results are made only by the query methods of Client.
PyObject* query_result_new(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "No constructor defined for QueryResult");
  return nullptr;
}

// The type is read before the memory goes, since `self` can't be touched after free_fn. Instances
// of a heap type hold a reference to it, which is dropped last. Py_tp_free is fetched through
// PyType_GetSlot because the limited API hides the fields of PyTypeObject.
void query_result_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  delete reinterpret_cast<QueryResultObject*>(self)->payload;
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(reinterpret_cast<PyObject*>(tp));
}

PyObject* text_to_py(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* names_to_py(const std::vector<std::string>& names) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& name : names) {
    PyRef text = PyRef::steal(text_to_py(name));
    if (!text || PyList_Append(list.get(), text.get()) < 0) return nullptr;
  }
  return list.release();
}

PyObject* result_columns(PyObject* self, void*) { return names_to_py(payload(self).columns); }

PyObject* result_rows(PyObject* self, PyObject*) {
  const auto& out = payload(self);
  // The column names are made once for all the rows (and not at all for none).
  std::vector<PyRef> names;
  if (!out.rows.empty() && !column_names_to_py(out.columns, names)) return nullptr;
  GcPause pause;
  // Made at full length with empty slots, each filled once below. If a row fails, dropping the
  // list releases the rows already stored and skips the slots still empty.
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(out.rows.size())));
  if (!list) return nullptr;
  for (std::size_t r = 0; r < out.rows.size(); ++r) {
    PyObject* dict = row_to_py_dict(out.rows[r], out.columns, names);
    // PyList_SetItem takes over the reference to `dict` even when it fails, so `dict` stays a bare
    // pointer: a PyRef around it would release it twice.
    if (dict == nullptr || PyList_SetItem(list.get(), static_cast<Py_ssize_t>(r), dict) < 0) return nullptr;
  }
  return list.release();
}

PyObject* result_first(PyObject* self, PyObject*) {
  const auto& out = payload(self);
  if (out.rows.empty()) Py_RETURN_NONE;
  return row_to_py_dict(out.rows.front(), out.columns);
}

Py_ssize_t result_length(PyObject* self) { return static_cast<Py_ssize_t>(payload(self).rows.size()); }

// Escapes as the repr shows a name: quote and backslash, the four usual control escapes, and
// \u{hex} for every other control, format, separator (but the space), unassigned, private-use or
// combining character.
void append_escaped(std::string& out, std::string_view name) {
  std::size_t pos = 0;
  while (pos < name.size()) {
    const std::size_t start = pos;
    const std::optional<char32_t> c = base::decode_utf8(name, pos);
    if (!c) {  // names come from the query text, which is UTF-8; keep going whatever happens
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned char>(name[start]));
      pos = start + 1;
      continue;
    }
    switch (*c) {
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\0': out += "\\0"; continue;
      default: break;
    }
    const auto category = static_cast<UCharCategory>(u_charType(static_cast<UChar32>(*c)));
    const bool escape = category == U_CONTROL_CHAR || category == U_FORMAT_CHAR || category == U_SURROGATE ||
                        category == U_PRIVATE_USE_CHAR || category == U_UNASSIGNED || category == U_LINE_SEPARATOR ||
                        category == U_PARAGRAPH_SEPARATOR || (category == U_SPACE_SEPARATOR && *c != U' ') ||
                        u_hasBinaryProperty(static_cast<UChar32>(*c), UCHAR_GRAPHEME_EXTEND);
    if (escape) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(*c));
    } else {
      out.append(name.substr(start, pos - start));
    }
  }
}

PyObject* result_repr(PyObject* self) {
  const auto& out = payload(self);
  std::string text = fmt::format("QueryResult(rows={}, columns=[", out.rows.size());
  for (std::size_t i = 0; i < out.columns.size(); ++i) {
    if (i > 0) text += ", ";
    text += '"';
    append_escaped(text, out.columns[i]);
    text += '"';
  }
  text += "])";
  return text_to_py(text);
}

// Whether the pending exception is pyarrow's way of saying that it found no one type for some
// values (ArrowInvalid "cannot mix ...", ArrowTypeError "Expected bytes, got a 'int' object").
bool pending_type_inference_error(PyObject* pyarrow) {
  // The exception is taken off first, because the attribute lookups below must not run with one
  // pending and may have to clear an error of their own.
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  bool found = false;
  for (const char* name : {"ArrowInvalid", "ArrowTypeError"}) {
    PyRef cls = PyRef::steal(PyObject_GetAttrString(pyarrow, name));
    if (!cls) {
      PyErr_Clear();
      continue;
    }
    found = found || (type != nullptr && PyErr_GivenExceptionMatches(type, cls.get()));
  }
  // Puts the exception back whatever the answer and hands over the three references, so nothing is
  // released here. The caller decides whether to clear it.
  PyErr_Restore(type, value, tb);
  return found;
}

// pyarrow.array over the column's Python values: pyarrow infers the type. Values it finds no one
// type for (kinds mixed inside lists or maps) make a text column of each value's text instead;
// any other error of pyarrow passes through.
PyRef column_by_pyarrow(PyObject* pyarrow, const query::QueryOutput& out, const std::string& column) {
  PyRef values = PyRef::steal(PyList_New(0));
  if (!values) return PyRef();
  for (const auto& row : out.rows) {
    auto it = row.find(column);
    // A row without the column counts as null, so the list has one entry per row and the arrays of
    // all columns end up equally long.
    PyRef cell = it == row.end() ? PyRef::borrow(Py_None) : PyRef::steal(runtime_value_to_py(it->second));
    if (!cell || PyList_Append(values.get(), cell.get()) < 0) return PyRef();
  }
  PyRef array = PyRef::steal(PyObject_CallMethod(pyarrow, "array", "O", values.get()));
  // Ends here on success and also on an error of another kind, where `array` is null and pyarrow's
  // exception is still pending.
  if (array || !pending_type_inference_error(pyarrow)) return array;
  std::shared_ptr<arrow::Array> text = query::result_column_to_text(out.rows, column);
  if (!text) return PyRef();  // pyarrow's error stays
  PyErr_Clear();
  return array_to_pyarrow(pyarrow, *text);
}

PyObject* result_to_arrow(PyObject* self, PyObject*) {
  const auto& out = payload(self);
  PyRef pyarrow = import_pyarrow();
  if (!pyarrow) return nullptr;
  PyRef arrays = PyRef::steal(PyList_New(0));
  if (!arrays) return nullptr;
  // Each column is built by itself, so one that falls back to text leaves the types of the others
  // alone. `arrays` follows the order of out.columns, which from_arrays pairs with `names` by
  // position.
  for (const auto& column : out.columns) {
    // Built in C++ where its type is certain; otherwise from the Python values, as pyarrow would.
    std::shared_ptr<arrow::Array> built = query::result_column_to_arrow(out.rows, column);
    PyRef array = built ? array_to_pyarrow(pyarrow.get(), *built) : column_by_pyarrow(pyarrow.get(), out, column);
    if (!array || PyList_Append(arrays.get(), array.get()) < 0) return nullptr;
  }
  PyRef names = PyRef::steal(names_to_py(out.columns));
  if (!names) return nullptr;
  PyRef table_class = PyRef::steal(PyObject_GetAttrString(pyarrow.get(), "Table"));
  if (!table_class) return nullptr;
  return PyObject_CallMethod(table_class.get(), "from_arrays", "OO", arrays.get(), names.get());
}

PyObject* result_to_pandas(PyObject* self, PyObject* unused) {
  PyRef table = PyRef::steal(result_to_arrow(self, unused));
  if (!table) return nullptr;
  return PyObject_CallMethod(table.get(), "to_pandas", nullptr);
}

PyObject* result_to_polars(PyObject* self, PyObject* unused) {
  // polars is imported before the table is built, so a missing package fails at once rather than
  // after a full conversion. Any failure of the import is reported as ImportError, with the first
  // error's text kept in the message.
  PyRef polars = PyRef::steal(PyImport_ImportModule("polars"));
  if (!polars) {
    const std::string original = fetch_exception_text();
    PyErr_SetString(PyExc_ImportError,
                    ("polars is required for QueryResult.to_polars(). Install it with `pip install 'korvel[polars]'`. "
                     "Original error: " +
                     original)
                        .c_str());
    return nullptr;
  }
  PyRef table = PyRef::steal(result_to_arrow(self, unused));
  if (!table) return nullptr;
  return PyObject_CallMethod(polars.get(), "from_arrow", "O", table.get());
}

PyGetSetDef kQueryResultGetSet[] = {
    {"columns", result_columns, nullptr,
     "Column names in the projection order of the first row.\n\n"
     "Empty when the query returned zero rows: queries do not surface a schema apart from their rows.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef kQueryResultMethods[] = {
    {"rows", result_rows, METH_NOARGS,
     "rows($self)\n--\n\nMaterialise the result as a list of dicts keyed by binding name, with the engine's\n"
     "query values converted to Python by the Cypher-to-Python mapping."},
    {"first", result_first, METH_NOARGS,
     "first($self)\n--\n\nFirst row as `dict[str, Any]` or `None` if the result is empty."},
    {"to_arrow", result_to_arrow, METH_NOARGS,
     "to_arrow($self)\n--\n\nMaterialise the result as a `pyarrow.Table`. Column types are inferred by\n"
     "`pyarrow.array` from the Python values: int as int64, float as float64, bool as bool, str as\n"
     "string, bytes as binary, dates as date32, UTC datetimes as timestamp[us, UTC], and so on;\n"
     "columns of node, relationship, map or path values come out as struct or list types; a column\n"
     "mixing ints and floats is float64 when every int is exact as a float, one mixing str and bytes\n"
     "binary. A column whose values have no one type (an int in one row and a str in another, a\n"
     "list beside a scalar, lists or maps mixing kinds inside) becomes a string column holding each\n"
     "value's text: a str as it is, a date or datetime in ISO form, bytes in base64, anything else\n"
     "as JSON; None stays null."},
    {"to_pandas", result_to_pandas, METH_NOARGS,
     "to_pandas($self)\n--\n\nA pandas DataFrame view of the result: `to_arrow()` followed by the table's\n"
     "`to_pandas()`."},
    {"to_polars", result_to_polars, METH_NOARGS,
     "to_polars($self)\n--\n\nA polars DataFrame view of the result: `to_arrow()` followed by\n"
     "`polars.from_arrow`. Needs the optional polars extra: pip install 'korvel[polars]'."},
    {nullptr, nullptr, 0, nullptr},
};

// With both length slots set to the same function, len() gives the number of rows, and a result
// with no rows is false in a boolean test.
PyType_Slot kQueryResultSlots[] = {
    {Py_tp_doc, const_cast<char*>(kQueryResultDoc)},
    {Py_tp_new, reinterpret_cast<void*>(query_result_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(query_result_dealloc)},
    {Py_tp_getset, kQueryResultGetSet},
    {Py_tp_methods, kQueryResultMethods},
    {Py_tp_repr, reinterpret_cast<void*>(result_repr)},
    {Py_sq_length, reinterpret_cast<void*>(result_length)},
    {Py_mp_length, reinterpret_cast<void*>(result_length)},
    {0, nullptr},
};

// The flags leave out Py_TPFLAGS_BASETYPE, so Python code cannot subclass the type, and
// Py_TPFLAGS_HAVE_GC, so the cycle collector does not track instances; that fits as long as the
// payload holds no Python objects. The part of the name before the dot becomes `__module__`.
PyType_Spec kQueryResultSpec = {
    "korvel.QueryResult",
    sizeof(QueryResultObject),
    0,
    Py_TPFLAGS_DEFAULT,
    kQueryResultSlots,
};

}  // namespace

// Created on the first call and shared by later ones. The static keeps its reference, so the
// pointer returned is borrowed and a caller that stores it must add its own.
PyTypeObject* query_result_type() {
  static PyTypeObject* type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&kQueryResultSpec));
  return type;
}

PyObject* make_query_result(query::QueryOutput output) {
  PyTypeObject* type = query_result_type();
  if (type == nullptr) return nullptr;
  // Allocates through the slot because calling the type would end in query_result_new, which
  // raises. The allocator zeroes the memory and takes the reference to the type that
  // query_result_dealloc drops.
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* obj = alloc(type, 0);
  if (obj == nullptr) return nullptr;
  reinterpret_cast<QueryResultObject*>(obj)->payload = new query::QueryOutput(std::move(output));
  return obj;
}

// Leaves a TypeError such as "'int' object cannot be converted to 'QueryResult'". When either name
// can't be fetched, the exception of that failure stays instead.
void raise_wrong_self(PyObject* obj, PyTypeObject* expected) {
  PyObject* found = PyType_GetName(Py_TYPE(obj));
  PyObject* name = PyType_GetName(expected);
  if (found && name) PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to '%U'", found, name);
  Py_XDECREF(found);
  Py_XDECREF(name);
}

}  // namespace korvel::python
