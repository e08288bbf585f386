"""Coverage measurement with coverage.py (`--cov`)."""

from __future__ import annotations

import enum
import os
from typing import Any


class CovReportFormat(enum.Enum):
    TERM = "term"
    HTML = "html"
    XML = "xml"
    JSON = "json"
    NONE = "none"


class CoverageMissingError(ImportError):
    pass


class CoverageProvider:
    """Measures the run in this process and writes the chosen report."""

    def __init__(self, coverage_module: Any):
        velmora_dir = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        self._cov = coverage_module.Coverage()
        omit = list(self._cov.get_option("run:omit") or [])
        self._cov.set_option("run:omit", omit + [os.path.join(velmora_dir, "*")])

    def start(self, _options: Any = None) -> None:
        self._cov.start()

    def stop(self) -> None:
        self._cov.stop()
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
    try:
        import coverage
    except ImportError:
        raise CoverageMissingError(
            "--cov needs coverage.py, but the 'coverage' package is not installed in this "
            "environment; install it with: pip install coverage") from None
    return CoverageProvider(coverage)
