"""Web run reports of ``tesko index`` and ``tesko quantify``: self-contained HTML with inline SVG charts."""

from tesko.report.run_report import (INDEX_REPORT_FILE, index_report_html, quantify_report_html, quantify_report_path,
                                     write_index_report, write_report)

__all__ = ["INDEX_REPORT_FILE", "index_report_html", "quantify_report_html", "quantify_report_path",
           "write_index_report", "write_report"]
