// Collection through the real companion package, in the embedded interpreter.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "bridge/fixture_session.h"
#include "discovery/doctest_scan.h"
#include "pipeline/collection.h"
#include "py_eval.h"
#include "temp_dir.h"

namespace velmora::pipeline {
namespace {

namespace fs = std::filesystem;

// Owns a TempDir that stands in for a project root; write and read take paths relative to it, so
// each test builds its own module and conftest files there.
struct Project {
    TempDir dir;
    // Creates any missing parent directories first, so nested relative paths such as
    // "pkg/test_x.py" work, and returns the full path for passing to collect_items.
    fs::path write(const std::string& rel, const std::string& text) {
        fs::path path = dir.path() / rel;
        fs::create_directories(path.parent_path());
        // The temporary ofstream is destroyed at the end of this statement, which flushes and
        // closes the file before the path is handed back.
        std::ofstream(path) << text;
        return path;
    }
    std::string read(const std::string& rel) {
        std::ifstream in(dir.path() / rel);
        std::stringstream out;
        // Streams the whole file buffer at once; the side-effect tests below count imports by the
        // characters found here.
        out << in.rdbuf();
        return out.str();
    }
};

// Converts the conftest paths to strings for FixtureSession::create; a creation error is recorded
// as a non-fatal test failure carrying the error's display text.
bridge::FixtureSession open_session(const std::vector<fs::path>& conftests) {
    std::vector<std::string> paths;
    for (const auto& c : conftests) paths.push_back(c.string());
    auto session = bridge::FixtureSession::create(paths);
    if (!session) ADD_FAILURE() << session.error().display();
    return std::move(*session);
}

// Keeps collection order, so a test can compare the complete ordered list of ids in one assertion.
std::vector<std::string> ids(const std::vector<SharedItem>& items) {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item->id.str());
    return out;
}

// Parametrizing over [1, 2] yields two items suffixed [1] and [2], listed ahead of the class
// method; only the Fixture-annotated parameter counts as a fixture, not the parametrized n.
TEST(Collection, FixturesParametrizeAndClassesBecomeItems) {
    Project p;
    auto conftest = p.write("conftest.py", "import velmora\n@velmora.fixture\ndef db() -> int:\n    return 1\n");
    auto module = p.write("test_items.py", R"(import velmora
from velmora import Fixture

@velmora.parametrize("n", [1, 2])
def test_p(n, db: Fixture[int]):
    assert n, "n"

class TestC:
    @velmora.mark.skip(reason="later")
    async def test_m(self):
        pass
)");
    config::Config config = config::Config::defaults(p.dir.path());
    auto session = open_session({conftest});
    cache::TestCache cache;
    // The conftest's session supplies the fixture db, which the module requests through its
    // annotation.
    CollectResult result = collect_items({module}, config, session, cache);
    // The streamed message is evaluated only when the assertion fails, so errors[0] is only read
    // when the list is non-empty.
    ASSERT_TRUE(result.errors.empty()) << result.errors[0].display();
    std::string path = module.string();
    EXPECT_EQ(ids(result.items),
              (std::vector<std::string>{path + "::test_p[1]", path + "::test_p[2]", path + "::TestC::test_m"}));
    EXPECT_EQ(result.items[0]->fixture_names, (std::vector<std::string>{"db"}));
    EXPECT_EQ(result.items[0]->fixref_names, (std::vector<std::string>{"db"}));
    EXPECT_TRUE(result.items[2]->is_async);
    EXPECT_EQ(result.items[2]->markers, (std::vector<std::string>{"skip"}));
    EXPECT_EQ(result.items[0]->lineno, 5u);
}

// The broken module raises while importing, so its failure becomes one error for that file, and
// the file after it is still collected.
TEST(Collection, AnImportFailureIsAFileErrorAndCollectionGoesOn) {
    Project p;
    auto broken = p.write("test_broken.py", "raise ValueError('boom')\ndef test_a():\n    pass\n");
    auto good = p.write("test_good.py", "def test_b():\n    pass\n");
    config::Config config = config::Config::defaults(p.dir.path());
    auto session = open_session({});
    cache::TestCache cache;
    CollectResult result = collect_items({broken, good}, config, session, cache);
    ASSERT_EQ(result.errors.size(), 1u);
    std::string text = result.errors[0].display();
    // The error text starts with the file's path, then the exception type and message on the next
    // line.
    EXPECT_TRUE(text.starts_with("collection error in " + broken.string() + ":\nValueError: boom")) << text;
    EXPECT_EQ(ids(result.items), (std::vector<std::string>{good.string() + "::test_b"}));
}

TEST(Collection, UnchangedModulesComeFromTheCacheWithoutAnImport) {
    Project p;
    std::string counter = (p.dir.path() / "imports.txt").string();
    // Each import of the module appends one 'x' to imports.txt, so the file's contents count how
    // often it was executed.
    auto module = p.write("test_side.py", "open(r'" + counter + "', 'a').write('x')\ndef test_a():\n    pass\n");
    config::Config config = config::Config::defaults(p.dir.path());
    // Turns on per-file timing; the zero and non-zero collect_us checks below rely on it to tell a
    // cache hit from a real collection.
    config.collection_profile = true;
    cache::TestCache cache;
    {
        // Just written: it may change again within the same timestamp, so it is not stored.
        auto session = open_session({});
        CollectResult first = collect_items({module}, config, session, cache);
        ASSERT_EQ(first.items.size(), 1u);
        EXPECT_FALSE(cache.dirty);
    }
    // Backdating the modification time by 10 seconds makes the file count as settled, so the next
    // collection may store it.
    fs::last_write_time(module, fs::last_write_time(module) - std::chrono::seconds(10));
    {
        auto session = open_session({});
        // A new session imports through the same interpreter, which already holds the module, so
        // its top-level code does not run a second time.
        CollectResult settled = collect_items({module}, config, session, cache);
        ASSERT_EQ(settled.items.size(), 1u);
    }
    EXPECT_EQ(p.read("imports.txt"), "x");  // the interpreter keeps the imported module
    EXPECT_TRUE(cache.dirty);

    // This session is reused for the third collection below.
    auto session = open_session({});
    CollectResult second = collect_items({module}, config, session, cache);
    EXPECT_EQ(ids(second.items), (std::vector<std::string>{module.string() + "::test_a"}));
    EXPECT_EQ(p.read("imports.txt"), "x");  // served from the cache: not imported again
    ASSERT_TRUE(second.profile);
    // A cache hit spends no time in collection, so collect_us stays at exactly zero.
    EXPECT_EQ(second.profile->files.at(0).collect_us, 0u);

    // A new modification time sends the module to the companion package again.
    auto later = fs::last_write_time(module) + std::chrono::seconds(10);
    // The cached entry no longer matches the file's time, so the module is collected again and
    // collect_us becomes positive.
    fs::last_write_time(module, later);
    CollectResult third = collect_items({module}, config, session, cache);
    EXPECT_EQ(third.items.size(), 1u);
    EXPECT_GT(third.profile->files.at(0).collect_us, 0u);
}

TEST(Collection, UnknownMarkersAreCollectionErrorsUnlessRegistered) {
    Project p;
    auto module = p.write("test_m.py", "import velmora\n@velmora.mark.slow\ndef test_a():\n    pass\n");
    config::Config config = config::Config::defaults(p.dir.path());
    auto session = open_session({});
    cache::TestCache cache;
    // An undeclared marker fails collection, and the error text includes a hint showing how to
    // register the marker.
    CollectResult unregistered = collect_items({module}, config, session, cache);
    ASSERT_EQ(unregistered.errors.size(), 1u);
    EXPECT_EQ(
        unregistered.errors[0].display(),
        "unknown marker 'slow' on " + module.string() +
            "::test_a\nHint: register it in pyproject.toml:\n  [tool.velmora]\n  markers = [\"slow: <description>\"]");
    // Registering the marker name in the config is enough; the same session and cache are reused
    // for the second collection.
    config.markers = {"slow"};
    EXPECT_TRUE(collect_items({module}, config, session, cache).errors.empty());
}

TEST(Collection, FilesWithoutTestsAreNeverImported) {
    Project p;
    std::string marker = (p.dir.path() / "imported").string();
    // Importing this module would create the marker file, and it defines no test function.
    auto module = p.write("test_none.py", "open(r'" + marker + "', 'w')\ndef helper():\n    pass\n");
    config::Config config = config::Config::defaults(p.dir.path());
    auto session = open_session({});
    cache::TestCache cache;
    EXPECT_TRUE(collect_items({module}, config, session, cache).items.empty());
    // The marker file is absent, so the file was rejected without executing its code.
    EXPECT_FALSE(fs::exists(marker));
}

TEST(CollectionProfile, FormatsTotalsAndTheSlowestFiles) {
    CollectionProfile profile;
    // File i spends 1000*i µs in prescan and 2000 µs in collection: prescan sums to 15 ms,
    // collection to 12 ms, and "other" is the 13 ms left of the 40 ms total.
    for (int i = 0; i < 6; ++i) profile.files.push_back({"f" + std::to_string(i) + ".py", 1000u * i, 2000, false});
    profile.total_us = 40000;
    // Only the five slowest files are listed, each by prescan plus collection time; for example f5
    // takes 5+2 = 7 ms, which is 17.5% of 40 ms, and f0 at 2 ms is dropped.
    EXPECT_EQ(format_collection_profile(profile),
              "Collection profile (6 files, 40ms total):\n"
              "  prescan:    15ms (37.5%)\n"
              "  collection: 12ms (30.0%)\n"
              "  other:      13ms (32.5%)\n"
              "\nSlowest files:\n"
              "  f5.py    7ms (17.5%)\n"
              "  f4.py    6ms (15.0%)\n"
              "  f3.py    5ms (12.5%)\n"
              "  f2.py    4ms (10.0%)\n"
              "  f1.py    3ms (7.5%)\n");
    // With conftests the total grows to 50 ms, so every share is recomputed against 50: conftests
    // 20%, prescan 15/50 = 30%.
    profile.conftest_us = 10000;  // importing the conftests counts in the total
    EXPECT_TRUE(
        format_collection_profile(profile).starts_with("Collection profile (6 files, 50ms total):\n"
                                                       "  conftests:  10ms (20.0%)\n"
                                                       "  prescan:    15ms (30.0%)\n"
                                                       "  collection: 12ms (24.0%)\n"
                                                       "  other:      13ms (26.0%)\n"));
    // A file served entirely from the cache has all times at zero; the shares print as 0.0% and no
    // slowest-files section follows.
    CollectionProfile cached{{{"a.py", 0, 0, false}}, 0};
    EXPECT_EQ(format_collection_profile(cached),
              "Collection profile (1 files, 0ms total):\n  prescan:    0ms (0.0%)\n  collection: 0ms (0.0%)\n"
              "  other:      0ms (0.0%)\n");
}

// Python's own doctest finder is the oracle for which docstrings hold examples.
TEST(Doctests, LocationsAgreeWithPythonsDoctestFinderOnRealModules) {
    // Each standard-library module is run through Python's DocTestFinder, which records every
    // docstring that has examples together with its example count, and the result is paired with
    // the module's source path.
    for (const char* module : {"json", "fractions", "statistics", "difflib"}) {
        std::string code = std::string(R"(
import doctest, importlib, inspect
mod = importlib.import_module(')") +
            module + R"(')
path = mod.__file__
found = {}
for t in doctest.DocTestFinder(recurse=True).find(mod):
    if t.examples:
        found[t.name] = len(t.examples)
result = (path, found)
)";
        // py_eval evaluates the snippet, and the assertion stops the test when the snippet fails.
        bridge::py::Ref value = py_eval(code.c_str());
        ASSERT_TRUE(value);
        std::string path = PyUnicode_AsUTF8(PyTuple_GetItem(value.get(), 0));
        PyObject* found = PyTuple_GetItem(value.get(), 1);
        // The project's own scanner reads the same source file, so each location it reports can be
        // checked against the finder's names.
        auto locations = discovery::scan_doctests(path);
        EXPECT_FALSE(locations.empty()) << module;
        for (const auto& location : locations) {
            std::string name = location.name;
            // The finder names things by module name; a package's docstring lives in __init__.py.
            if (name.starts_with("__init__")) name = std::string(module) + name.substr(8);
            // The dictionary lookup returns null for a name the finder never reported, which flags
            // a docstring the scanner thinks has examples but Python does not.
            PyObject* count = PyDict_GetItemString(found, name.c_str());
            ASSERT_NE(count, nullptr) << module << ": " << name;
            // A bare ">>>" line counts as an (empty) example here, not for Python's parser.
            EXPECT_GE(location.examples, static_cast<std::uint64_t>(PyLong_AsLong(count))) << name;
        }
    }
}

}  // namespace
}  // namespace velmora::pipeline
