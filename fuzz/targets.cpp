/*
 * Fuzz targets for the program's readers of Python source, query expressions, pyproject text,
 * cache files and worker result lines. Most only check that reading completes without crashing.
 * python_source also compares the parser's verdict with CPython's compile, and cache_file checks
 * that the quick and full readers agree and that a serialize-parse round trip is stable. Any
 * disagreement goes to finding, which prints the input's size and aborts so the fuzzer keeps the
 * input.
 */
#include "fuzz/targets.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <Python.h>

#include "cache/test_cache.h"
#include "config/enums.h"
#include "config/pyproject.h"
#include "discovery/python_ast/parser.h"
#include "discovery/python_ast/tokenizer.h"
#include "parallel/worker_result.h"
#include "query/language.h"
#include "types/utf8.h"

namespace velmora::fuzz {

namespace {

[[noreturn]] void finding(const char* what, std::string_view data) {
    std::fprintf(stderr, "fuzz finding: %s (input of %zu bytes)\n", what, data.size());
    // abort makes libFuzzer treat the input as a crash and save it.
    std::abort();
}

// The parser recurses once per nesting level, up to limits chosen for a normal stack; sanitizers
// make frames several times larger, so it runs here on a thread with a stack to match.
template <class Body>
void on_big_stack(Body body) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // 512u << 20 is 512 MiB.
    pthread_attr_setstacksize(&attributes, 512u << 20);
    pthread_t thread;
    // A capture-free lambda converts to the plain function pointer pthread_create needs. The body
    // stays on this frame until pthread_join returns.
    auto run = [](void* arg) -> void* {
        (*static_cast<Body*>(arg))();
        return nullptr;
    };
    // If the thread cannot be started, the run aborts rather than parsing on the small stack.
    if (pthread_create(&thread, &attributes, run, &body) != 0) std::abort();
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}

// CPython's verdict on the text: true accepted, false a syntax error, nothing when it said
// neither (too deep for its own limits, out of memory).
std::optional<bool> cpython_accepts(std::string_view text) {
    // Takes the interpreter lock that LLVMFuzzerInitialize released after starting the
    // interpreter.
    PyGILState_STATE gil = PyGILState_Ensure();
    std::optional<bool> verdict;
    // Strict decoding: invalid UTF-8 leaves source null, and the verdict stays empty.
    PyObject* source = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
    if (source) {
        // A str, as ast.parse compiles it: a coding declaration in it is ignored.
        PyObject* builtins = PyEval_GetBuiltins();
        PyObject* compile = builtins ? PyDict_GetItemString(builtins, "compile") : nullptr;
        PyObject* result =
            compile ? PyObject_CallFunction(compile, "Ossi", source, "<fuzz>", "exec", PyCF_ONLY_AST) : nullptr;
        if (result) {
            verdict = true;
            Py_DECREF(result);
        } else if (PyErr_ExceptionMatches(PyExc_SyntaxError)) {
            verdict = false;
        }
        Py_DECREF(source);
    }
    // Clears any pending exception before the lock is released.
    PyErr_Clear();
    PyGILState_Release(gil);
    return verdict;
}

}  // namespace

void python_source(std::string_view data, bool compare_with_cpython) {
    bool accepted = false;
    on_big_stack([&] {
        (void)discovery::python_ast::tokenize(data);
        // parse_module is given an owned copy of the input.
        accepted = discovery::python_ast::parse_module(std::string(data)).has_value();
    });
    // Texts that are not valid UTF-8 are not compared, since CPython would already fail at
    // decoding them.
    if (!compare_with_cpython || !is_valid_utf8(data)) return;
    auto verdict = cpython_accepts(data);
    // Only a definite CPython verdict that differs from the parser's counts as a finding.
    if (verdict && *verdict != accepted) {
        finding(accepted ? "the parser accepts a text CPython rejects" : "the parser rejects a text CPython accepts",
                data);
    }
}

void query(std::string_view data) {
    (void)query::parse_expression(data);
    // The same text is compiled once for each of the five resource kinds.
    for (auto resource : {config::ResourceKind::Tests, config::ResourceKind::Fixtures, config::ResourceKind::Marks,
                          config::ResourceKind::Helpers, config::ResourceKind::Plugins}) {
        (void)query::compile_query(data, resource);
    }
}

void pyproject(std::string_view data) { (void)config::decode_pyproject(data); }

void cache_file(std::string_view data) {
    auto quick = cache::TestCache::read_quickly(std::make_shared<const std::string>(data));
    auto full = cache::TestCache::read_fully(data);
    // Only the quick reader accepting what the full one refuses is a finding. The reverse is not
    // checked.
    if (quick && !full) finding("the quick cache reader reads what the full one refuses", data);
    if (quick && full && (quick->timings != full->timings || quick->modules != full->modules)) {
        finding("the quick cache reader reads differently from the full one", data);
    }
    // Round trip: parse, serialize, parse the written text and serialize again. The second text
    // must equal the first.
    auto store = cache::TestCache::parse(data);
    if (!store) return;
    const std::string written = store->serialize();
    auto again = cache::TestCache::parse(written);
    if (!again) finding("the cache does not read back what it wrote", data);
    // finding never returns, so again holds a value by this line.
    if (again->serialize() != written) finding("the cache changes when read back", data);
}

void worker_line(std::string_view data) {
    (void)parallel::task_done_module(data);
    auto parsed = parallel::parse_wire_result(data);
    // Only a line that parsed is converted into a worker outcome.
    if (parsed) (void)parallel::into_worker_outcome(std::move(*parsed));
}

}  // namespace velmora::fuzz
