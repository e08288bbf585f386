"""Coverage measurement with coverage.py (`--cov`).

Tests may run in worker processes, so the runner's own measurement is not enough: `start` also
puts a run-specific data-file prefix into the environment, which worker processes (started
afterwards, inheriting it) use to measure themselves into files of their own. `stop` collects those
files into the runner's data before the report.
"""

from __future__ import annotations

import enum
import glob
import os
import uuid
from typing import Any

# Set by the runner's provider for the workers it starts: the data-file prefix they write to.
WORKER_ENV = "VELMORA_COVERAGE_WORKER_DATA"


class CovReportFormat(enum.Enum):
    TERM = "term"
    HTML = "html"
    XML = "xml"
    JSON = "json"
    NONE = "none"


class CoverageMissingError(ImportError):
    pass


def _import_coverage() -> Any:
    try:
        import coverage
    except ImportError:
        raise CoverageMissingError(
            "--cov needs coverage.py, but the 'coverage' package is not installed in this "
            "environment; install it with: pip install coverage") from None
    return coverage


def _new_coverage(coverage_module: Any, **options: Any) -> Any:
    """A Coverage object with the project's own settings, not measuring velmora itself."""
    velmora_dir = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    cov = coverage_module.Coverage(**options)
    omit = list(cov.get_option("run:omit") or [])
    cov.set_option("run:omit", omit + [os.path.join(velmora_dir, "*")])
    return cov


class CoverageProvider:
    """Measures the run in this process and in its workers, and writes the chosen report."""

    def __init__(self, coverage_module: Any):
        self._cov = _new_coverage(coverage_module)
        # When every test ran in workers this process measured nothing, which is no reason to warn.
        quiet = list(self._cov.get_option("run:disable_warnings") or [])
        self._cov.set_option("run:disable_warnings", quiet + ["no-data-collected"])
        self._worker_prefix = os.path.abspath(f".coverage.velmora-{uuid.uuid4().hex[:12]}")

    def start(self, _options: Any = None) -> None:
        os.environ[WORKER_ENV] = self._worker_prefix
        self._cov.start()

    def stop(self) -> None:
        self._cov.stop()
        os.environ.pop(WORKER_ENV, None)
        self._cov.save()
        worker_files = glob.glob(glob.escape(self._worker_prefix) + ".*")
        if worker_files:
            self._cov.combine(data_paths=worker_files, keep=False)
            self._cov.save()

    def report(self, fmt: Any) -> None:
        fmt = CovReportFormat(fmt.value if isinstance(fmt, CovReportFormat) else str(fmt))
        if fmt is CovReportFormat.TERM:
            self._cov.report(show_missing=True)
        elif fmt is CovReportFormat.HTML:
            self._cov.html_report(directory="htmlcov")
        elif fmt is CovReportFormat.XML:
            self._cov.xml_report(outfile="coverage.xml")
        elif fmt is CovReportFormat.JSON:
            self._cov.json_report(outfile="coverage.json")


def resolve_provider_standalone() -> CoverageProvider:
    return CoverageProvider(_import_coverage())


def start_worker_coverage() -> Any:
    """In a worker of a `--cov` run: start measuring into a data file of this process, or None."""
    prefix = os.environ.get(WORKER_ENV)
    if not prefix:
        return None
    try:
        coverage = _import_coverage()
    except ImportError:
        return None
    cov = _new_coverage(coverage, data_file=prefix, data_suffix=True)
    cov.start()
    return cov


def stop_worker_coverage(cov: Any) -> None:
    if cov is not None:
        cov.stop()
        cov.save()
