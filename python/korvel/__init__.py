"""korvel: an embedded property-graph database."""

from korvel._lib import Client, QueryResult, __version__

__all__ = ["Client", "QueryResult", "__version__"]
