// numpy's number scalars read in place: a numpy scalar object is the object
// head followed by its C value, the layout numpy's own PyArrayScalar_VAL
// reads. The types come from the loaded numpy module the first time a numpy
// object is met; a type whose probe values do not read back is left to
// numpy (the callers' slower path). pyarrow's scalars (what an element of
// an Arrow array or column hands over) are read by their own as_py.
#include "qvkit/values.hpp"

#include <string>

#include <cstdint>
#include <cstring>

namespace qvkit {
namespace {

struct NpType {
    PyTypeObject* type;
    NpNumber::Kind kind;
    int bits;
};

// bool, the signed and unsigned integers by their C names (int64 is one of
// them, under both of numpy's major versions), float32 and float64.
constexpr const char* kNpNames[] = {"bool_", "byte",  "short", "intc",   "int_",      "longlong", "ubyte",
                                  "ushort", "uintc", "uint",  "ulonglong", "single", "double"};
constexpr int kNpMaxTypes = sizeof(kNpNames) / sizeof(kNpNames[0]);

NpType g_np_types[kNpMaxTypes];
int g_np_count = 0;
bool g_np_done = false;

template <typename T>
T np_value_at(PyObject* o) {
    T v;
    std::memcpy(&v, reinterpret_cast<const char*>(o) + sizeof(PyObject), sizeof v);
    return v;
}

bool np_read(PyObject* o, const NpType& t, NpNumber* out) {
    out->kind = t.kind;
    out->bits = t.bits;
    switch (t.kind) {
        case NpNumber::Bool: out->i = np_value_at<std::uint8_t>(o) != 0; return true;
        case NpNumber::Int:
            switch (t.bits) {
                case 8: out->i = np_value_at<std::int8_t>(o); return true;
                case 16: out->i = np_value_at<std::int16_t>(o); return true;
                case 32: out->i = np_value_at<std::int32_t>(o); return true;
                default: out->i = np_value_at<std::int64_t>(o); return true;
            }
        case NpNumber::UInt:
            switch (t.bits) {
                case 8: out->u = np_value_at<std::uint8_t>(o); return true;
                case 16: out->u = np_value_at<std::uint16_t>(o); return true;
                case 32: out->u = np_value_at<std::uint32_t>(o); return true;
                default: out->u = np_value_at<std::uint64_t>(o); return true;
            }
        case NpNumber::Float:
            out->f = t.bits == 32 ? static_cast<double>(np_value_at<float>(o)) : np_value_at<double>(o);
            return true;
    }
    return false;
}

// A value of the type made by numpy and read back here: the probe.
bool np_probe(PyObject* type, const NpType& t) {
    PyObject* arg = nullptr;
    NpNumber want{};
    want.kind = t.kind;
    switch (t.kind) {
        case NpNumber::Bool: arg = Py_NewRef(Py_True), want.i = 1; break;
        case NpNumber::Int: want.i = -100 + t.bits, arg = PyLong_FromLongLong(want.i); break;
        case NpNumber::UInt: want.u = 165, arg = PyLong_FromUnsignedLongLong(want.u); break;
        case NpNumber::Float: want.f = -1.25, arg = PyFloat_FromDouble(want.f); break;
    }
    if (!arg) return false;
    PyObject* v = PyObject_CallOneArg(type, arg);
    Py_DECREF(arg);
    if (!v) return false;
    NpNumber got{};
    bool ok = Py_TYPE(v) == t.type && t.type->tp_basicsize >= static_cast<Py_ssize_t>(sizeof(PyObject) + t.bits / 8) &&
              np_read(v, t, &got);
    Py_DECREF(v);
    if (!ok) return false;
    switch (t.kind) {
        case NpNumber::Float: return got.f == want.f;
        case NpNumber::UInt: return got.u == want.u;
        default: return got.i == want.i;
    }
}

// One numpy type: its dtype's kind and size, then the probe.
void np_learn(PyObject* np, PyObject* dtype_fn, const char* name) {
    PyObject* type = PyObject_GetAttrString(np, name);
    PyObject* dtype = type && PyType_Check(type) ? PyObject_CallOneArg(dtype_fn, type) : nullptr;
    PyObject* kind = dtype ? PyObject_GetAttrString(dtype, "kind") : nullptr;
    PyObject* size = dtype ? PyObject_GetAttrString(dtype, "itemsize") : nullptr;
    const char* k = kind && PyUnicode_Check(kind) ? PyUnicode_AsUTF8(kind) : nullptr;
    long bytes = size && PyLong_Check(size) ? PyLong_AsLong(size) : -1;
    if (k && (bytes == 1 || bytes == 2 || bytes == 4 || bytes == 8)) {
        NpType t{reinterpret_cast<PyTypeObject*>(type), NpNumber::Int, static_cast<int>(bytes * 8)};
        bool usable = true;
        if (std::strcmp(k, "b") == 0) t.kind = NpNumber::Bool, usable = bytes == 1;
        else if (std::strcmp(k, "i") == 0) t.kind = NpNumber::Int;
        else if (std::strcmp(k, "u") == 0) t.kind = NpNumber::UInt;
        else if (std::strcmp(k, "f") == 0) t.kind = NpNumber::Float, usable = bytes == 4 || bytes == 8;
        else usable = false;
        usable = usable && np_probe(type, t);
        // An alias, or a type another thread learnt while the probe ran
        // Python code, is not added twice.
        for (int j = 0; usable && j < g_np_count; ++j) usable = g_np_types[j].type != t.type;
        // numpy's types are static: the pointer stays valid for the process.
        if (usable && g_np_count < kNpMaxTypes) g_np_types[g_np_count++] = t;
    }
    Py_XDECREF(size);
    Py_XDECREF(kind);
    Py_XDECREF(dtype);
    Py_XDECREF(type);
    PyErr_Clear();
}

const NpType* np_known(PyTypeObject* tp) {
    for (int i = 0; i < g_np_count; ++i)
        if (g_np_types[i].type == tp) return &g_np_types[i];
    if (g_np_done || std::strncmp(tp->tp_name, "numpy.", 6) != 0) return nullptr;
    // The first numpy object: numpy is loaded, its types are learnt now.
    PyObject *exc_type, *exc_value, *exc_tb;
    PyErr_Fetch(&exc_type, &exc_value, &exc_tb);
    PyObject* name = PyUnicode_FromString("numpy");
    PyObject* np = name ? PyImport_GetModule(name) : nullptr;
    Py_XDECREF(name);
    PyObject* dtype_fn = np ? PyObject_GetAttrString(np, "dtype") : nullptr;
    if (dtype_fn) {
        for (const char* n : kNpNames) np_learn(np, dtype_fn, n);
        g_np_done = true;
    }
    Py_XDECREF(dtype_fn);
    Py_XDECREF(np);
    PyErr_Clear();
    PyErr_Restore(exc_type, exc_value, exc_tb);
    for (int i = 0; i < g_np_count; ++i)
        if (g_np_types[i].type == tp) return &g_np_types[i];
    return nullptr;
}

}  // namespace

bool numpy_number(PyObject* o, NpNumber* out) {
    const NpType* t = np_known(Py_TYPE(o));
    return t && np_read(o, *t, out);
}

namespace {

// pyarrow's Scalar, the base of all its scalars, once pyarrow is loaded;
// held for the process, as the module keeps it.
PyTypeObject* arrow_scalar_type() {
    static PyTypeObject* scalar = nullptr;
    if (scalar) return scalar;
    static PyObject* name = PyUnicode_InternFromString("pyarrow");
    if (!name) return nullptr;
    PyObject* pa = PyImport_GetModule(name);
    if (!pa) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject* cls = PyObject_GetAttrString(pa, "Scalar");
    Py_DECREF(pa);
    if (!cls || !PyType_Check(cls)) {
        Py_XDECREF(cls);
        PyErr_Clear();
        return nullptr;
    }
    scalar = reinterpret_cast<PyTypeObject*>(cls);
    return scalar;
}

}  // namespace

void type_error_from_current(const char* prefix) {
    PyObject *type, *cause, *trace;
    PyErr_Fetch(&type, &cause, &trace);
    PyErr_NormalizeException(&type, &cause, &trace);
    if (trace) PyException_SetTraceback(cause, trace);
    Py_XDECREF(type);
    Py_XDECREF(trace);
    PyErr_Format(PyExc_TypeError, "%s%S", prefix, cause);
    PyObject *refusal_type, *refusal, *refusal_trace;
    PyErr_Fetch(&refusal_type, &refusal, &refusal_trace);
    PyErr_NormalizeException(&refusal_type, &refusal, &refusal_trace);
    PyException_SetCause(refusal, cause);  // takes the reference
    PyErr_Restore(refusal_type, refusal, refusal_trace);
}

PyObject* arrow_item(PyObject* o) {
    PyTypeObject* tp = Py_TYPE(o);
    if (tp == &PyUnicode_Type || tp == &PyLong_Type || tp == &PyFloat_Type || tp == &PyBool_Type || o == Py_None ||
        tp == &PyList_Type || tp == &PyDict_Type)
        return nullptr;
    PyTypeObject* scalar = arrow_scalar_type();
    if (!scalar || !PyObject_TypeCheck(o, scalar)) return nullptr;
    PyObject* value = PyObject_CallMethod(o, "as_py", nullptr);
    if (!value) {
        // Refused at once, saying what could not be read (pyarrow's own
        // words follow as the cause).
        type_error_from_current((std::string("a pyarrow ") + tp->tp_name + " cannot be read as a value: ").c_str());
        return nullptr;
    }
    // A scalar that gives a scalar again would be read without end.
    if (PyObject_TypeCheck(value, scalar)) {
        Py_DECREF(value);
        PyErr_Format(PyExc_TypeError, "a pyarrow %s cannot be read as a value: its as_py() gives a pyarrow scalar",
                     tp->tp_name);
        return nullptr;
    }
    return value;
}

PyObject* numpy_item(PyObject* o) {
    NpNumber v;
    if (!numpy_number(o, &v)) return nullptr;
    switch (v.kind) {
        case NpNumber::Bool: return PyBool_FromLong(static_cast<long>(v.i));
        case NpNumber::Int: return PyLong_FromLongLong(v.i);
        case NpNumber::UInt: return PyLong_FromUnsignedLongLong(v.u);
        case NpNumber::Float: return PyFloat_FromDouble(v.f);
    }
    return nullptr;
}

}  // namespace qvkit
