"""The fixture session: fixtures known to a run, the values they built, and their teardown.

Function-scoped values live in a `TestScope` (one per test) and are torn down when the test ends,
last set up first. Shared values live in the session: those defined in a test module until
`end_module` of that module, the others until `end_session`. After `end_session` the session is
still usable and builds shared values again on demand. Whatever is still set up when the interpreter
exits is torn down then.

What the native side asks about the fixtures (missing names, unused fixtures, shared groups) is
answered in `questions`; the session's methods of those names hand the questions on.
"""

from __future__ import annotations

import atexit
import os
import time
import weakref
from collections.abc import Callable
from typing import Any

from velmora._bridge import questions
from velmora._bridge.registry import FixtureRegistry, norm
from velmora.fixtures import FixtureDef


class FixtureError(Exception):
    """A fixture could not be provided; the test that needs it is reported as an error."""

    def __init__(self, message: str, fixture: FixtureDef | None = None, cause: BaseException | None = None,
                 phase: str = "setup"):
        super().__init__(message)
        self.fixture = fixture
        self.cause = cause
        self.phase = phase


class _Value:
    __slots__ = ("value", "error")

    def __init__(self, value: Any = None, error: FixtureError | None = None):
        self.value = value
        self.error = error


class FixtureTiming:
    __slots__ = ("name", "total_setup_ms", "setup_count", "total_teardown_ms", "teardown_count")

    def __init__(self, name: str):
        self.name = name
        self.total_setup_ms = 0.0
        self.setup_count = 0
        self.total_teardown_ms = 0.0
        self.teardown_count = 0


class CacheEntry:
    __slots__ = ("name", "hits", "misses")

    def __init__(self, name: str):
        self.name = name
        self.hits = 0
        self.misses = 0


class CacheStats:
    __slots__ = ("total_hits", "total_misses", "breakdown")

    def __init__(self, total_hits: int, total_misses: int, breakdown: list[CacheEntry]):
        self.total_hits = total_hits
        self.total_misses = total_misses
        self.breakdown = breakdown


class _Teardown:
    __slots__ = ("fdef", "finish")

    def __init__(self, fdef: FixtureDef, finish: Callable[[], None]):
        self.fdef = fdef
        self.finish = finish


class TestScope:
    """The function-scoped values of one running test."""

    __test__ = False

    def __init__(self, session: "Session", test_path: str, params: dict[str, Any], cls: type | None = None,
                 instance: Any = None, case: Any = None):
        self.session = session
        self.test_path = test_path
        self.params = params
        self.cls = cls
        self.instance = instance
        self.case = case  # the collected test (importer.TestCase), when there is one
        # The param of each parametrized fixture this test runs with: fixture -> (index, value).
        self.fixture_params: dict[FixtureDef, tuple[int, Any]] = getattr(case, "fixture_params", None) or {}
        self.values: dict[int, Any] = {}
        self.teardowns: list[_Teardown] = []
        session._enter_class(test_path, cls)

    def request(self, name: str) -> Any:
        return self.session._get(name, None, self, [])

    def teardown(self) -> list[FixtureError]:
        errors = []
        while self.teardowns:
            td = self.teardowns.pop()
            err = self.session._finish(td)
            if err is not None:
                errors.append(err)
        return errors


class FixturePlan:
    """How the fixtures of a test are set up when each is a plain function or generator,
    function-scoped or shared, with no params, no `request` and nothing bound to a class: the order
    `_get` would set them up in, and where each one's arguments come from."""

    __slots__ = ("steps", "shared", "arguments")

    def __init__(self, steps: list[tuple[FixtureDef, tuple[tuple[str, int], ...] | None]],
                 arguments: tuple[tuple[str, int], ...]):
        # (fixture, (argument, index of the step giving it)...), or (fixture, None) for a shared
        # value that is only looked up.
        self.steps = steps
        self.shared = [fdef for fdef, sources in steps if sources is None]
        self.arguments = arguments  # (the test's argument, index of the step giving it)


_PLAIN_KINDS = frozenset({"value", "generator"})


def _make_plan(registry: FixtureRegistry, test_path: str, cls: type | None,
               names: tuple[str, ...]) -> FixturePlan | None:
    """The plan `_get` follows for `names`, depth first, or None when any step would take another
    way (params, `request`, class or module scope, a fixture bound to a class, async, or an error
    to report)."""
    planning = _Planning(registry, test_path, cls)
    arguments = []
    for name in names:
        index = planning.visit(name, None, ())
        if index is None:
            return None
        arguments.append((name, index))
    return FixturePlan(planning.steps, tuple(arguments))


class _Planning:
    """The steps of a plan being made. (A class rather than a nested function that calls itself:
    such a function is a reference cycle, left for the garbage collector after every plan.)"""

    __slots__ = ("registry", "test_path", "cls", "steps", "made")

    def __init__(self, registry: FixtureRegistry, test_path: str, cls: type | None):
        self.registry = registry
        self.test_path = test_path
        self.cls = cls
        self.steps: list[tuple[FixtureDef, tuple[tuple[str, int], ...] | None]] = []
        self.made: dict[int, int] = {}  # id of a function-scoped fixture -> its step

    def visit(self, name: str, requester: FixtureDef | None, chain: tuple[FixtureDef, ...]) -> int | None:
        """The step giving `name` to `requester` (None: to the test), its own steps added first."""
        if name == "request":
            return None
        below = requester if requester is not None and requester.name == name else None
        fdef = self.registry.resolve(name, self.test_path, below, cls=self.cls)
        if (fdef is None or fdef.kind not in _PLAIN_KINDS or fdef.error is not None or fdef.params is not None
                or fdef.scope_class is not None or fdef.scope in ("class", "module") or fdef in chain):
            return None
        if requester is not None and (requester.shared and not fdef.shared
                                      or _SCOPE_RANK[fdef.scope] < _SCOPE_RANK[requester.scope]):
            return None
        steps = self.steps
        if fdef.shared:
            steps.append((fdef, None))
            return len(steps) - 1
        if id(fdef) in self.made:
            return self.made[id(fdef)]
        sources = []
        for arg in fdef.argnames:
            index = self.visit(arg, fdef, (*chain, fdef))
            if index is None:
                return None
            sources.append((arg, index))
        steps.append((fdef, tuple(sources)))
        self.made[id(fdef)] = len(steps) - 1
        return len(steps) - 1


_live_sessions: "weakref.WeakSet[Session]" = weakref.WeakSet()

# How long each scope lives, shortest first: a fixture may request only fixtures ranked as high.
_SCOPE_RANK = {"function": 0, "class": 1, "module": 2, "session": 3}
# The owner "class" of module-scoped values.
_MODULE_WIDE = object()


def _where(fdef: FixtureDef) -> str:
    return f"{fdef.file}:{fdef.lineno}" if fdef.file else "built in"


@atexit.register
def _teardown_at_exit() -> None:
    for session in list(_live_sessions):
        try:
            session.end_session()
        except BaseException:
            pass


def _timed(fn: Callable[[], Any]) -> tuple[Any, float]:
    start = time.perf_counter()
    result = fn()
    return result, (time.perf_counter() - start) * 1000.0


class Session:
    def __init__(self) -> None:
        from velmora._bridge.plugin_loader import PluginRegistry

        self._registry = FixtureRegistry()
        self._plugin_registry = PluginRegistry()
        self._async_backend: Any = None
        self.conftests: list[str] = []
        self.modules: dict[str, Any] = {}  # path -> importer.ModuleState
        self._shared: dict[Any, _Value] = {}  # id(fixture), or (id(fixture), param index)
        self._shared_teardowns: list[tuple[str | None, _Teardown]] = []  # (owner module, teardown)
        # Class- and module-scoped values: (fixture, test module, class or None, param index) -> value,
        # and their teardowns with the module and class they belong to, in set-up order.
        self._scoped: dict[tuple[int, str, type | None, int], _Value] = {}
        self._scoped_teardowns: list[tuple[str, type | None, _Teardown]] = []
        self._current_class: dict[str, type | None] = {}  # test module -> class of its last test
        self._pending_errors: list[FixtureError] = []  # class teardowns between tests, reported later
        self._timings: dict[str, FixtureTiming] = {}
        self._cache: dict[str, CacheEntry] = {}
        self._plugin_fixtures_added = 0
        # (test path, class, requested names) -> FixturePlan, or None when the general way is needed
        self._plans: dict[tuple[str, type | None, tuple[str, ...]], tuple[Any, int, FixturePlan | None]] = {}
        self.tmp_base: str | None = None
        self._register_builtins()
        _live_sessions.add(self)

    # ---- set-up --------------------------------------------------------------------------

    def _register_builtins(self) -> None:
        from velmora._bridge import builtin_fixtures

        for template in builtin_fixtures.TEMPLATES:
            self._registry.add(template, "builtin")

    def sync_plugin_fixtures(self) -> None:
        """Register fixtures plugins added since the last call (the registry may be replaced)."""
        fixtures = getattr(self._plugin_registry, "fixtures", [])
        for template in fixtures[self._plugin_fixtures_added:]:
            self._registry.add(template, "plugin")
        self._plugin_fixtures_added = len(fixtures)

    def __setattr__(self, name: str, value: Any) -> None:
        object.__setattr__(self, name, value)
        if name == "_plugin_registry" and "_registry" in self.__dict__:
            object.__setattr__(self, "_plugin_fixtures_added", 0)
            self.sync_plugin_fixtures()

    @property
    def async_backend(self) -> Any:
        if self._async_backend is None:
            from velmora._bridge._async_backend import AsyncioBackend

            self._async_backend = AsyncioBackend()
        return self._async_backend

    def run_async(self, coro: Any) -> Any:
        return self.async_backend.run(coro)

    # ---- resolution ----------------------------------------------------------------------

    def _timing(self, name: str) -> FixtureTiming:
        t = self._timings.get(name)
        if t is None:
            t = self._timings[name] = FixtureTiming(name)
        return t

    def _cache_entry(self, name: str) -> CacheEntry:
        c = self._cache.get(name)
        if c is None:
            c = self._cache[name] = CacheEntry(name)
        return c

    def lookup_error(self, name: str, test_path: str, requester: FixtureDef | None,
                     cls: type | None = None) -> FixtureError:
        from velmora._bridge._suggest import closest

        known = sorted({d.name for d in self._registry.in_scope(test_path, cls)})
        who = f" (requested by fixture '{requester.name}')" if requester else ""
        text = f"fixture '{name}' not found{who}"
        guess = closest(name, known)
        if guess:
            text += f"; did you mean '{guess}'?"
        text += "\navailable fixtures: " + (", ".join(known) if known else "none")
        return FixtureError(text)

    def _get(self, name: str, requester: FixtureDef | None, scope: TestScope, chain: list[FixtureDef]) -> Any:
        if name in scope.params and (requester is None or requester.scope == "function"):
            return scope.params[name]
        below = requester if requester is not None and requester.name == name else None
        fdef = self._registry.resolve(name, scope.test_path, below, cls=scope.cls)
        if fdef is not None and fdef.kind == "request":
            from velmora._bridge.request import FixtureRequest

            return FixtureRequest(self, scope, requester, chain, fdef)
        if fdef is not None and fdef.error is not None:
            raise FixtureError(f"fixture '{fdef.name}' ({_where(fdef)}): {fdef.error}", fdef)
        if fdef is None:
            if below is not None:
                # Overriding a fixture by requesting its own name needs an outer definition.
                raise FixtureError(f"fixture '{name}' requests itself", requester)
            if requester is not None and requester.shared and name in scope.params:
                raise FixtureError(
                    f"shared fixture '{requester.name}' requests '{name}', a parametrized argument; "
                    "a shared fixture may request only shared fixtures", requester)
            if requester is not None and name in scope.params:
                raise FixtureError(
                    f"{requester.scope}-scoped fixture '{requester.name}' requests '{name}', a parametrized "
                    "argument, which changes from test to test", requester)
            raise self.lookup_error(name, scope.test_path, requester, scope.cls)
        if requester is not None and requester.shared and not fdef.shared:
            raise FixtureError(
                f"shared fixture '{requester.name}' requests '{name}', which is not shared; a shared "
                "fixture may request only shared fixtures (make '{0}' shared, or '{1}' function-scoped)"
                .format(name, requester.name), requester)
        if requester is not None and _SCOPE_RANK[fdef.scope] < _SCOPE_RANK[requester.scope]:
            raise FixtureError(
                f"{requester.scope}-scoped fixture '{requester.name}' requests '{name}', which is "
                f"{fdef.scope}-scoped; a fixture may request only fixtures that live at least as long",
                requester)
        if fdef in chain:
            cycle = " -> ".join(d.name for d in chain[chain.index(fdef):]) + f" -> {fdef.name}"
            raise FixtureError(f"fixture cycle: {cycle}", fdef)
        param = self._param_of(fdef, scope)
        if fdef.scope in ("class", "module"):
            return self._get_scoped(fdef, scope, chain, param)
        key: Any = id(fdef) if param is None else (id(fdef), param[0])
        if fdef.shared:
            held = self._shared.get(key)
            if held is not None:
                self._cache_entry(fdef.name).hits += 1
                if held.error is not None:
                    raise held.error
                return held.value
        elif key in scope.values:
            return scope.values[key]
        kwargs = self._arguments(fdef, scope, chain, param)
        func = self._bound(fdef, scope)
        if fdef.shared:
            from velmora._bridge._freeze import freeze, writes_allowed

            self._cache_entry(fdef.name).misses += 1
            try:
                with writes_allowed():  # a shared fixture may build on the shared values it requests
                    value = self._setup(fdef, func, kwargs, owner_list=self._shared_teardowns,
                                        owner=fdef.scope_module)
            except FixtureError as err:
                self._shared[key] = _Value(error=err)
                raise
            value = freeze(value)
            self._shared[key] = _Value(value)
            return value
        value = self._setup(fdef, func, kwargs, owner_list=scope.teardowns, owner=None)
        scope.values[key] = value
        return value

    # ---- plans: the fixtures of the commonest tests, worked out once -----------------------

    def fixture_plan(self, test_path: str, cls: type | None, names: tuple[str, ...]) -> FixturePlan | None:
        """The plan for a test of `cls` in `test_path` requesting `names` (and reached by no autouse
        fixture), or None when its fixtures need the general way (`_get`)."""
        registry = self._registry
        key = (test_path, cls, names)
        known = self._plans.get(key)
        if known is not None and known[0] is registry and known[1] == registry.generation:
            return known[2]
        plan = _make_plan(registry, test_path, cls, names)
        self._plans[key] = (registry, registry.generation, plan)
        return plan

    def shared_values_ready(self, plan: FixturePlan) -> bool:
        """Whether every shared value the plan uses is set up, without error."""
        shared = self._shared
        for fdef in plan.shared:
            held = shared.get(id(fdef))
            if held is None or held.error is not None:
                return False
        return True

    def set_up_plan(self, plan: FixturePlan, teardowns: list[_Teardown]) -> dict[str, Any]:
        """The test's arguments, its fixtures set up as `_get` would (same order, same records,
        same errors); their teardowns go to `teardowns`. The shared values must be ready."""
        values: list[Any] = []
        for fdef, sources in plan.steps:
            if sources is None:
                entry = self._cache.get(fdef.name)
                (entry or self._cache_entry(fdef.name)).hits += 1
                values.append(self._shared[id(fdef)].value)
            else:
                kwargs = {arg: values[index] for arg, index in sources}
                values.append(self._setup(fdef, fdef.func, kwargs, owner_list=teardowns, owner=None))
        return {name: values[index] for name, index in plan.arguments}

    def _param_of(self, fdef: FixtureDef, scope: TestScope) -> tuple[int, Any] | None:
        if fdef.params is None:
            return None
        found = scope.fixture_params.get(fdef)
        if found is None:
            test = scope.case.node_id if scope.case is not None else "this test"
            raise FixtureError(f"fixture '{fdef.name}' has params, but {test} does not request it by name, "
                               "so it was not run once per param (request it as a test parameter)", fdef)
        return found

    def _arguments(self, fdef: FixtureDef, scope: TestScope, chain: list[FixtureDef],
                   param: tuple[int, Any] | None) -> dict[str, Any]:
        kwargs = {}
        for arg in fdef.argnames:
            if arg == "request" and param is not None:
                from velmora._bridge.request import FixtureRequest

                request_def = self._registry.resolve("request", scope.test_path, cls=scope.cls)
                if request_def is not None and request_def.kind == "request":
                    kwargs[arg] = FixtureRequest(self, scope, fdef, chain + [fdef], request_def, param)
                    continue
            kwargs[arg] = self._get(arg, fdef, scope, chain + [fdef])
        return kwargs

    @staticmethod
    def _bound(fdef: FixtureDef, scope: TestScope) -> Callable[..., Any]:
        return fdef.func.__get__(scope.instance, scope.cls) if fdef.scope_class is not None else fdef.func

    def _get_scoped(self, fdef: FixtureDef, scope: TestScope, chain: list[FixtureDef],
                    param: tuple[int, Any] | None) -> Any:
        """A class- or module-scoped value: built once for the module (or the class) and param."""
        cls = scope.cls if fdef.scope == "class" else _MODULE_WIDE
        key = (id(fdef), scope.test_path, cls, param[0] if param is not None else -1)
        held = self._scoped.get(key)
        if held is not None:
            self._cache_entry(fdef.name).hits += 1
            if held.error is not None:
                raise held.error
            return held.value
        self._cache_entry(fdef.name).misses += 1
        kwargs = self._arguments(fdef, scope, chain, param)
        owner = (scope.test_path, cls)
        try:
            value = self._setup(fdef, self._bound(fdef, scope), kwargs, owner_list=self._scoped_teardowns,
                                owner=owner)
        except FixtureError as err:
            self._scoped[key] = _Value(error=err)
            raise
        self._scoped[key] = _Value(value)
        return value

    def _enter_class(self, test_path: str, cls: type | None) -> None:
        """A test of `cls` starts: class-scoped values of the module's previous class go."""
        if test_path in self._current_class and self._current_class[test_path] is not cls:
            previous = self._current_class[test_path]
            self._pending_errors += self._teardown_scoped(
                lambda module, owner_cls: module == test_path and owner_cls is previous)
        self._current_class[test_path] = cls

    def _teardown_scoped(self, doomed: Callable[[str, Any], bool]) -> list[FixtureError]:
        """Tear down the class- and module-scoped values `doomed` picks, last set up first."""
        going = [td for module, cls, td in self._scoped_teardowns if doomed(module, cls)]
        self._scoped_teardowns = [(m, c, td) for m, c, td in self._scoped_teardowns if not doomed(m, c)]
        errors = []
        for td in reversed(going):
            err = self._finish(td)
            if err is not None:
                errors.append(err)
        for key in [k for k in self._scoped if doomed(k[1], k[2])]:
            del self._scoped[key]
        return errors

    def _setup(self, fdef: FixtureDef, func: Callable[..., Any], kwargs: dict[str, Any], owner_list: list,
               owner: Any) -> Any:
        timing = self._timings.get(fdef.name) or self._timing(fdef.name)
        start = time.perf_counter()
        try:
            # A plain value, the commonest kind, is called here rather than through another call.
            if fdef.kind == "value":
                value, finish = func(**kwargs), None
            else:
                value, finish = self._call_fixture(fdef, func, kwargs)
        except FixtureError:
            raise
        except BaseException as exc:
            from velmora._bridge._run_helpers import is_control_exception

            if is_control_exception(exc):
                raise
            from velmora._bridge._result import exception_text

            raise FixtureError(f"fixture '{fdef.name}' failed during setup: {exception_text(exc)}",
                               fdef, exc) from exc
        finally:
            timing.total_setup_ms += (time.perf_counter() - start) * 1000.0
            timing.setup_count += 1
        if finish is not None:
            td = _Teardown(fdef, finish)
            if owner_list is self._shared_teardowns:
                owner_list.append((owner, td))
            elif owner_list is self._scoped_teardowns:
                owner_list.append((*owner, td))
            else:
                owner_list.append(td)
        return value

    def _call_fixture(self, fdef: FixtureDef, func: Callable[..., Any],
                      kwargs: dict[str, Any]) -> tuple[Any, Callable[[], None] | None]:
        kind = fdef.kind
        if kind == "value":
            return func(**kwargs), None
        if kind == "async":
            return self.run_async(func(**kwargs)), None
        if kind == "generator":
            gen = func(**kwargs)
            try:
                value = next(gen)
            except StopIteration:
                raise FixtureError(f"fixture '{fdef.name}' did not yield a value; a generator fixture "
                                   "must yield exactly once", fdef) from None

            def finish() -> None:
                try:
                    next(gen)
                except StopIteration:
                    return
                gen.close()
                raise FixtureError(f"fixture '{fdef.name}' yielded more than once; a generator fixture "
                                   "must yield exactly once (code after the yield is its teardown)", fdef,
                                   phase="teardown")

            return value, finish
        agen = func(**kwargs)
        try:
            value = self.run_async(agen.__anext__())
        except StopAsyncIteration:
            raise FixtureError(f"fixture '{fdef.name}' did not yield a value; an async generator fixture "
                               "must yield exactly once", fdef) from None

        def afinish() -> None:
            try:
                self.run_async(agen.__anext__())
            except StopAsyncIteration:
                return
            self.run_async(agen.aclose())
            raise FixtureError(f"fixture '{fdef.name}' yielded more than once; an async generator fixture "
                               "must yield exactly once", fdef, phase="teardown")

        return value, afinish

    def _finish(self, td: _Teardown) -> FixtureError | None:
        timing = self._timing(td.fdef.name)
        start = time.perf_counter()
        try:
            td.finish()
            return None
        except FixtureError as err:
            return err
        except KeyboardInterrupt:
            raise
        except BaseException as exc:
            from velmora._bridge._result import exception_text

            return FixtureError(f"fixture '{td.fdef.name}' failed during teardown: {exception_text(exc)}",
                                td.fdef, exc, phase="teardown")
        finally:
            timing.total_teardown_ms += (time.perf_counter() - start) * 1000.0
            timing.teardown_count += 1

    # ---- lifetime ------------------------------------------------------------------------

    def _teardown_shared(self, keep: Callable[[str | None], bool]) -> list[FixtureError]:
        """Tear down the shared values whose owner module `keep` rejects, last set up first."""
        doomed = [td for owner, td in self._shared_teardowns if not keep(owner)]
        self._shared_teardowns = [(owner, td) for owner, td in self._shared_teardowns if keep(owner)]
        errors = []
        for td in reversed(doomed):
            err = self._finish(td)
            if err is not None:
                errors.append(err)
        self._forget_shared(keep)
        return errors

    def _forget_shared(self, keep: Callable[[str | None], bool]) -> None:
        """Forget the shared values whose owner module `keep` rejects."""
        for key in list(self._shared):
            fdef = self._registry.by_id(key[0] if isinstance(key, tuple) else key)
            if fdef is None or not keep(fdef.scope_module):
                del self._shared[key]

    def end_module(self, path: str) -> None:
        path = norm(path)
        if not (self._pending_errors or self._scoped or self._scoped_teardowns or self._shared_teardowns
                or getattr(self.modules.get(path), "unittest", None) is not None):
            # Nothing to tear down (the commonest end of a module): only the shared values of
            # the module's own fixtures to forget.
            self._current_class.pop(path, None)
            self._forget_shared(lambda owner: owner != path)
            return

        def teardown() -> list[FixtureError]:
            pending, self._pending_errors = self._pending_errors, []
            self._current_class.pop(path, None)
            return (pending + self._teardown_scoped(lambda module, cls: module == path)
                    + self._end_unittest(path) + self._teardown_shared(lambda owner: owner != path))

        errors, output = _quietly(teardown)
        _raise_teardown_errors(errors, f"end_module({path})", output)

    def _end_unittest(self, path: str | None) -> list[FixtureError]:
        """Class and module teardown of the TestCase classes of `path` (None: of every module)."""
        errors: list[FixtureError] = []
        if path is None:
            states = list(self.modules.values())
        else:
            states = [self.modules[path]] if path in self.modules else []
        for state in states:
            fixtures = getattr(state, "unittest", None)
            if fixtures is not None:
                errors += fixtures.finish()
        return errors

    def end_session(self) -> None:
        def teardown() -> list[FixtureError]:
            pending, self._pending_errors = self._pending_errors, []
            self._current_class.clear()
            errors = (pending + self._teardown_scoped(lambda module, cls: True) + self._end_unittest(None)
                      + self._teardown_shared(lambda owner: False))
            self._shared.clear()
            backend = self._async_backend
            if backend is not None and hasattr(backend, "close"):
                try:
                    backend.close()
                except Exception as exc:
                    errors.append(FixtureError(f"closing the async backend failed: {type(exc).__name__}: {exc}"))
            return errors

        errors, output = _quietly(teardown)
        self._remove_tmp_base()
        _raise_teardown_errors(errors, "end_session", output)

    def _remove_tmp_base(self) -> None:
        if self.tmp_base is not None:
            try:
                os.rmdir(self.tmp_base)  # only when empty: kept directories stay
            except OSError:
                pass
            self.tmp_base = None

    # ---- questions the native side asks, answered in `questions` --------------------------

    def validate_fixture_names(self, items: list[dict[str, Any]]) -> list[tuple[str, str]]:
        return questions.validate_fixture_names(self._registry, self.modules, items)

    def registered_fixture_names(self) -> list[str]:
        return questions.registered_fixture_names(self._registry)

    def find_unused_fixtures(self, items: list[dict[str, Any]]) -> list[tuple[str, str]]:
        return questions.find_unused_fixtures(self._registry, items)

    def shared_fixture_names(self) -> list[str]:
        return questions.shared_fixture_names(self._registry)

    def shared_fixture_groups(self) -> list[list[str]]:
        return questions.shared_fixture_groups(self._registry)

    # ---- what the fixtures cost ----------------------------------------------------------

    def get_fixture_timings(self) -> list[FixtureTiming]:
        return list(self._timings.values())

    def get_cache_stats(self) -> CacheStats:
        breakdown = list(self._cache.values())
        return CacheStats(sum(c.hits for c in breakdown), sum(c.misses for c in breakdown), breakdown)


def _quietly(fn: Callable[[], Any]) -> tuple[Any, str]:
    """Run shared-fixture teardown with its output captured (shown only with a teardown error)."""
    import io
    import sys

    saved = sys.stdout, sys.stderr
    buffer = io.StringIO()
    sys.stdout = sys.stderr = buffer
    try:
        return fn(), buffer.getvalue()
    finally:
        sys.stdout, sys.stderr = saved


def _raise_teardown_errors(errors: list[FixtureError], where: str, output: str = "") -> None:
    if not errors:
        return
    text = str(errors[0]) if len(errors) == 1 else (
        f"{len(errors)} teardown errors in {where}:\n" + "\n".join(f"  {e}" for e in errors))
    if output.strip():
        text += f"\n----- captured output -----\n{output.rstrip()}"
    raise FixtureError(text, errors[0].fixture, errors[0].cause, phase="teardown")


def conftest_scope_dir(path: str) -> str:
    return os.path.dirname(norm(path))
