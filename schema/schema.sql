-- Tables and view of the Kalvex database. An installation starts from an
-- empty database made from this file. Entity keys are assigned by the
-- database and never reused; references are plain integers. Columns named
-- INTEGER or REAL compare numerically, also against quoted numerals; TEXT
-- columns hold plain text or the Base64 text of the column cipher.

-- Settings row (one row).
CREATE TABLE USysTable1 (
  Field1 INTEGER PRIMARY KEY AUTOINCREMENT,
  Field3 TEXT,
  Field4 TEXT,
  Field5 TEXT,
  Field6 TEXT,
  Field9 INTEGER,
  Field13 TEXT,
  Field14 TEXT,
  Field15 TEXT,
  Field16 TEXT,
  Field17 TEXT,
  Field19 TEXT,
  Field20 TEXT,
  Field21 TEXT,
  Field22 TEXT
);

-- Work-time intervals of each policy.
CREATE TABLE USysTable2 (
  Field1 INTEGER PRIMARY KEY AUTOINCREMENT,
  Field2 INTEGER,
  Field3 TEXT,
  Field4 TEXT,
  Field5 TEXT
);

-- User groups.
CREATE TABLE USysTable3 (
  Field1 INTEGER PRIMARY KEY AUTOINCREMENT,
  Field2 INTEGER,
  Field3 TEXT
);

-- Policies.
CREATE TABLE USysTable4 (
  Field1 INTEGER PRIMARY KEY AUTOINCREMENT,
  Field2 INTEGER,
  Field3 INTEGER,
  Field4 INTEGER,
  Field5 INTEGER,
  Field6 TEXT,
  Field7 TEXT,
  Field8 TEXT,
  Field9 INTEGER,
  Field10 TEXT,
  Field11 TEXT,
  Field12 TEXT,
  Field13 TEXT,
  Field14 TEXT,
  Field15 TEXT,
  Field16 TEXT,
  Field17 TEXT,
  Field18 TEXT,
  Field19 TEXT,
  Field20 TEXT,
  Field21 TEXT
);

-- Filtering actions.
CREATE TABLE USysTable5 (
  Field1 INTEGER PRIMARY KEY AUTOINCREMENT,
  Field2 TEXT,
  Field3 TEXT,
  Field4 TEXT,
  Field5 TEXT,
  Field6 TEXT,
  Field7 TEXT
);

-- Links policy to category.
CREATE TABLE USysTable6 (
  Field1 INTEGER,
  Field2 INTEGER
);

-- Categories.
CREATE TABLE USysTable7 (
  Field1 INTEGER PRIMARY KEY AUTOINCREMENT,
  Field2 TEXT,
  Field3 INTEGER
);

-- Search terms of each category.
CREATE TABLE USysTable8 (
  Field1 INTEGER PRIMARY KEY AUTOINCREMENT,
  Field2 TEXT,
  Field3 INTEGER
);

-- The id of the default policy (one row).
CREATE TABLE USysTable9 (
  Field1 INTEGER
);

-- Users.
CREATE TABLE USysTable10 (
  Field1 INTEGER PRIMARY KEY AUTOINCREMENT,
  Field2 TEXT,
  Field3 INTEGER,
  Field4 TEXT
);

-- Identifiers of the accepted client modules.
CREATE TABLE USysTable11 (
  Field1 TEXT
);

-- URL log.
CREATE TABLE USysTable12 (
  Field1 INTEGER PRIMARY KEY AUTOINCREMENT,
  Field2 TEXT,
  Field3 TEXT,
  Field4 TEXT,
  Field5 TEXT,
  Field6 TEXT,
  Field7 INTEGER,
  Field8 INTEGER,
  Field9 INTEGER,
  Field10 INTEGER,
  Field11 INTEGER,
  Field12 INTEGER
);

-- Search-term log.
CREATE TABLE USysTable13 (
  Field1 INTEGER PRIMARY KEY AUTOINCREMENT,
  Field2 TEXT,
  Field3 TEXT,
  Field4 INTEGER,
  Field5 INTEGER,
  Field6 INTEGER,
  Field7 REAL,
  Field8 INTEGER DEFAULT 0,
  Field9 TEXT
);

-- Categorisation servers, in order of preference.
CREATE TABLE USysTable14 (
  Field1 INTEGER PRIMARY KEY AUTOINCREMENT,
  Field2 TEXT,
  Field3 INTEGER,
  Field4 INTEGER
);

-- URL category cache.
CREATE TABLE USysTable15 (
  Field1 INTEGER PRIMARY KEY AUTOINCREMENT,
  Field2 TEXT,
  Field3 TEXT,
  Field4 TEXT
);

-- Links cache entry to category.
CREATE TABLE USysTable16 (
  Field1 INTEGER,
  Field2 INTEGER
);

-- Black and white list entries of each policy.
CREATE TABLE USysTable17 (
  Field1 INTEGER PRIMARY KEY AUTOINCREMENT,
  Field2 TEXT,
  Field3 TEXT,
  Field4 TEXT,
  Field5 TEXT,
  Field6 INTEGER
);

-- Indexes of the URL decision and the list matching: cache entries and
-- list entries by their cipher text, links by cache entry.
CREATE INDEX USysTable15Field2 ON USysTable15(Field2);
CREATE INDEX USysTable16Field1 ON USysTable16(Field1);
CREATE INDEX USysTable17Field6Field2 ON USysTable17(Field6, Field2);

-- Change counter (one row): Field1 one more at every change of the tables
-- the URL decision and the list matching read, Field2 at every change of
-- the lists, by whatever connection, so that answers kept between checks
-- are voided by the next committed change.
CREATE TABLE USysChangeCounter (
  Field1 INTEGER,
  Field2 INTEGER
);
INSERT INTO USysChangeCounter (Field1, Field2) VALUES (0, 0);
-- The stored form of the list entries (USysTable17.Field2) that the file
-- holds: 1, the host in lower case and numeric hosts as reverse names. A
-- file without it is brought into that form by the first Filter object.
CREATE TABLE USysListForm (
  Field1 INTEGER
);
INSERT INTO USysListForm (Field1) VALUES (1);
CREATE TRIGGER USysChange3i AFTER INSERT ON USysTable3 BEGIN UPDATE USysChangeCounter SET Field1=Field1+1; END;
CREATE TRIGGER USysChange3u AFTER UPDATE ON USysTable3 BEGIN UPDATE USysChangeCounter SET Field1=Field1+1; END;
CREATE TRIGGER USysChange3d AFTER DELETE ON USysTable3 BEGIN UPDATE USysChangeCounter SET Field1=Field1+1; END;
CREATE TRIGGER USysChange4i AFTER INSERT ON USysTable4 BEGIN UPDATE USysChangeCounter SET Field1=Field1+1; END;
CREATE TRIGGER USysChange4u AFTER UPDATE ON USysTable4 BEGIN UPDATE USysChangeCounter SET Field1=Field1+1; END;
CREATE TRIGGER USysChange4d AFTER DELETE ON USysTable4 BEGIN UPDATE USysChangeCounter SET Field1=Field1+1; END;
CREATE TRIGGER USysChange5i AFTER INSERT ON USysTable5 BEGIN UPDATE USysChangeCounter SET Field1=Field1+1; END;
CREATE TRIGGER USysChange5u AFTER UPDATE ON USysTable5 BEGIN UPDATE USysChangeCounter SET Field1=Field1+1; END;
CREATE TRIGGER USysChange5d AFTER DELETE ON USysTable5 BEGIN UPDATE USysChangeCounter SET Field1=Field1+1; END;
CREATE TRIGGER USysChange6i AFTER INSERT ON USysTable6 BEGIN UPDATE USysChangeCounter SET Field1=Field1+1; END;
CREATE TRIGGER USysChange6u AFTER UPDATE ON USysTable6 BEGIN UPDATE USysChangeCounter SET Field1=Field1+1; END;
CREATE TRIGGER USysChange6d AFTER DELETE ON USysTable6 BEGIN UPDATE USysChangeCounter SET Field1=Field1+1; END;
CREATE TRIGGER USysChange7i AFTER INSERT ON USysTable7 BEGIN UPDATE USysChangeCounter SET Field1=Field1+1; END;
CREATE TRIGGER USysChange7u AFTER UPDATE ON USysTable7 BEGIN UPDATE USysChangeCounter SET Field1=Field1+1; END;
CREATE TRIGGER USysChange7d AFTER DELETE ON USysTable7 BEGIN UPDATE USysChangeCounter SET Field1=Field1+1; END;
CREATE TRIGGER USysChange9i AFTER INSERT ON USysTable9 BEGIN UPDATE USysChangeCounter SET Field1=Field1+1; END;
CREATE TRIGGER USysChange9u AFTER UPDATE ON USysTable9 BEGIN UPDATE USysChangeCounter SET Field1=Field1+1; END;
CREATE TRIGGER USysChange9d AFTER DELETE ON USysTable9 BEGIN UPDATE USysChangeCounter SET Field1=Field1+1; END;
CREATE TRIGGER USysChange10i AFTER INSERT ON USysTable10 BEGIN UPDATE USysChangeCounter SET Field1=Field1+1; END;
CREATE TRIGGER USysChange10u AFTER UPDATE ON USysTable10 BEGIN UPDATE USysChangeCounter SET Field1=Field1+1; END;
CREATE TRIGGER USysChange10d AFTER DELETE ON USysTable10 BEGIN UPDATE USysChangeCounter SET Field1=Field1+1; END;
CREATE TRIGGER USysChange15i AFTER INSERT ON USysTable15 BEGIN UPDATE USysChangeCounter SET Field1=Field1+1; END;
CREATE TRIGGER USysChange15u AFTER UPDATE ON USysTable15 BEGIN UPDATE USysChangeCounter SET Field1=Field1+1; END;
CREATE TRIGGER USysChange15d AFTER DELETE ON USysTable15 BEGIN UPDATE USysChangeCounter SET Field1=Field1+1; END;
CREATE TRIGGER USysChange16i AFTER INSERT ON USysTable16 BEGIN UPDATE USysChangeCounter SET Field1=Field1+1; END;
CREATE TRIGGER USysChange16u AFTER UPDATE ON USysTable16 BEGIN UPDATE USysChangeCounter SET Field1=Field1+1; END;
CREATE TRIGGER USysChange16d AFTER DELETE ON USysTable16 BEGIN UPDATE USysChangeCounter SET Field1=Field1+1; END;
CREATE TRIGGER USysChange17i AFTER INSERT ON USysTable17 BEGIN UPDATE USysChangeCounter SET Field1=Field1+1, Field2=Field2+1; END;
CREATE TRIGGER USysChange17u AFTER UPDATE ON USysTable17 BEGIN UPDATE USysChangeCounter SET Field1=Field1+1, Field2=Field2+1; END;
CREATE TRIGGER USysChange17d AFTER DELETE ON USysTable17 BEGIN UPDATE USysChangeCounter SET Field1=Field1+1, Field2=Field2+1; END;

-- The unsent rows of the URL log and of the term log in the order their
-- not-sent readers hand them out: sent flag, time, then row id.
CREATE INDEX USysTable12Field10Field9 ON USysTable12(Field10, Field9);
CREATE INDEX USysTable13Field8Field7 ON USysTable13(Field8, Field7);

-- Categories of URL-log rows.
CREATE TABLE USysTable18 (
  Field1 INTEGER PRIMARY KEY AUTOINCREMENT,
  Field2 INTEGER,
  Field3 INTEGER
);

-- File types.
CREATE TABLE USysTable19 (
  Field1 INTEGER PRIMARY KEY AUTOINCREMENT,
  Field2 INTEGER,
  Field3 TEXT
);

-- File extensions.
CREATE TABLE USysTable20 (
  Field1 INTEGER PRIMARY KEY AUTOINCREMENT,
  Field2 INTEGER,
  Field3 TEXT,
  Field4 INTEGER
);

-- Links policy to extension.
CREATE TABLE USysTable21 (
  Field1 INTEGER,
  Field2 INTEGER
);

-- Service ports.
CREATE TABLE USysTable22 (
  Field1 INTEGER PRIMARY KEY AUTOINCREMENT,
  Field2 TEXT,
  Field3 INTEGER,
  Field4 INTEGER
);

-- Links policy to service port.
CREATE TABLE USysTable23 (
  Field1 INTEGER,
  Field2 INTEGER
);

-- Unblock requests (cipher text of domain and SID).
CREATE TABLE USysTable24 (
  Field1 INTEGER PRIMARY KEY AUTOINCREMENT,
  Field2 TEXT,
  Field3 TEXT
);

-- Filter schedule.
CREATE TABLE USysTable25 (
  Field1 INTEGER PRIMARY KEY AUTOINCREMENT,
  Field2 TEXT,
  Field3 TEXT,
  Field4 TEXT
);

-- Traffic per hour.
CREATE TABLE USysTable26 (
  Field1 INTEGER PRIMARY KEY AUTOINCREMENT,
  Field2 REAL,
  Field3 INTEGER,
  Field4 INTEGER
);

-- Traffic per user and hour.
CREATE TABLE USysTable27 (
  Field1 INTEGER PRIMARY KEY AUTOINCREMENT,
  Field2 TEXT,
  Field3 REAL,
  Field4 INTEGER,
  Field5 INTEGER
);

-- Traffic limits of each policy.
CREATE TABLE USysTable28 (
  Field1 INTEGER PRIMARY KEY AUTOINCREMENT,
  Field2 INTEGER,
  Field3 TEXT,
  Field4 TEXT,
  Field5 TEXT
);

-- Time limits of each policy.
CREATE TABLE USysTable30 (
  Field1 INTEGER PRIMARY KEY AUTOINCREMENT,
  Field2 INTEGER,
  Field3 TEXT,
  Field4 TEXT
);

-- File-type rules of each policy.
CREATE TABLE USysTable31 (
  Field1 INTEGER,
  Field2 INTEGER,
  Field3 TEXT
);

-- Localized strings.
CREATE TABLE USysTable32 (
  Field1 INTEGER PRIMARY KEY AUTOINCREMENT,
  Field2 INTEGER,
  Field3 TEXT,
  Field4 TEXT
);

-- Windows restriction switches of each policy.
CREATE TABLE USysTable33 (
  Field1 INTEGER PRIMARY KEY AUTOINCREMENT,
  Field2 INTEGER,
  Field3 TEXT,
  Field4 TEXT,
  Field5 TEXT,
  Field6 TEXT,
  Field7 TEXT,
  Field8 TEXT
);

-- Process rules of each policy.
CREATE TABLE USysTable34 (
  Field1 INTEGER PRIMARY KEY AUTOINCREMENT,
  Field2 INTEGER,
  Field3 TEXT,
  Field4 TEXT
);

-- Device rules of each policy.
CREATE TABLE USysTable35 (
  Field1 INTEGER PRIMARY KEY AUTOINCREMENT,
  Field2 INTEGER,
  Field3 TEXT,
  Field4 TEXT
);

-- Pairs of the policy of each user and the user's SID cipher text: the
-- policy of the user's group, else (no group row) the default policy.
CREATE VIEW USysView1 (Field1, Field2) AS
  SELECT USysTable3.Field2, USysTable10.Field2
  FROM USysTable10 INNER JOIN USysTable3 ON USysTable10.Field3 = USysTable3.Field1
  UNION ALL
  SELECT USysTable9.Field1, USysTable10.Field2
  FROM USysTable10, USysTable9
  WHERE NOT EXISTS (SELECT 1 FROM USysTable3 WHERE USysTable3.Field1 = USysTable10.Field3);
