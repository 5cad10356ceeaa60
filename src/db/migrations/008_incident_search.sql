-- Incidents are searched by words of their title (anywhere in it, any case)
-- and by key=value labels, the incident's own or any of its alerts'. The
-- trigram index serves ILIKE '%word%'; the jsonb ones serve @> containment.
-- pg_trgm ships with PostgreSQL and is trusted: the database's owner may
-- create it.
CREATE EXTENSION IF NOT EXISTS pg_trgm;
CREATE INDEX incidents_title_trgm_idx ON incidents USING gin (title gin_trgm_ops);
CREATE INDEX incidents_group_labels_idx ON incidents USING gin (group_labels jsonb_path_ops);
CREATE INDEX alerts_labels_idx ON alerts USING gin (labels jsonb_path_ops);
