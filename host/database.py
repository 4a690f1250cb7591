"""Database access of the registry application.

`get_db` is the FastAPI dependency that gives every request its own
SQLAlchemy `AsyncSession` on the asyncpg driver. The URL comes from the
environment variable DATABASE_URL (postgresql+asyncpg://user:pass@host:port/db).

Nothing connects at import. The engine and its connection pool are created
on first use; asyncpg connections belong to the event loop that opened them,
so each running event loop gets an engine of its own (a server has one loop;
test runs and scripts may start several).
"""

import asyncio
import os
import weakref
from typing import AsyncIterator

from sqlalchemy.ext.asyncio import AsyncEngine, AsyncSession, async_sessionmaker, create_async_engine

_engines: "weakref.WeakKeyDictionary[asyncio.AbstractEventLoop, AsyncEngine]" = weakref.WeakKeyDictionary()
_sessionmakers: "weakref.WeakKeyDictionary[asyncio.AbstractEventLoop, async_sessionmaker]" = weakref.WeakKeyDictionary()


def database_url() -> str:
    url = os.environ.get("DATABASE_URL")
    if not url:
        raise RuntimeError(
            "DATABASE_URL is not set; start the services with scripts/services.sh start "
            "and load .services/env"
        )
    return url


def get_engine() -> AsyncEngine:
    """The engine of the running event loop."""
    loop = asyncio.get_running_loop()
    engine = _engines.get(loop)
    if engine is None:
        engine = create_async_engine(
            database_url(),
            pool_size=int(os.environ.get("DB_POOL_SIZE", "10")),
            max_overflow=int(os.environ.get("DB_MAX_OVERFLOW", "20")),
            pool_pre_ping=False,
        )
        _engines[loop] = engine
        _sessionmakers[loop] = async_sessionmaker(engine, expire_on_commit=False)
    return engine


def session_factory() -> async_sessionmaker:
    get_engine()
    return _sessionmakers[asyncio.get_running_loop()]


async def get_db() -> AsyncIterator[AsyncSession]:
    """One session per request; closed (and any open transaction rolled back)
    when the request is done, also if the endpoint closed it already."""
    async with session_factory()() as session:
        yield session


async def dispose_engine() -> None:
    """Closes the pooled connections of the running loop's engine."""
    loop = asyncio.get_running_loop()
    engine = _engines.pop(loop, None)
    _sessionmakers.pop(loop, None)
    if engine is not None:
        await engine.dispose()
