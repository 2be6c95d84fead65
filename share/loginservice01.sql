CREATE TABLE IF NOT EXISTS config (
    key   TEXT PRIMARY KEY NOT NULL,
    value INTEGER
);

INSERT OR REPLACE INTO config (key, value) VALUES ('version', 1);

CREATE TABLE IF NOT EXISTS user (
    id     TEXT PRIMARY KEY NOT NULL,
    name   TEXT NOT NULL,
    device TEXT NOT NULL,
    ctime  BIGINT NOT NULL DEFAULT (CAST(strftime('%s', 'now') AS INTEGER)),
    mtime  BIGINT NOT NULL DEFAULT (CAST(strftime('%s', 'now') AS INTEGER))
);
