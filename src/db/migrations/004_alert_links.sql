-- Links a sender attaches to an alert (a dashboard, a panel, a runbook, an
-- image), [{"href": ..., "text": ...}], the last sender's word like the
-- rest of the row. A constant default: no rewrite, and inserts that do not
-- name the column stay valid.
ALTER TABLE alerts ADD COLUMN links jsonb DEFAULT '[]'::jsonb NOT NULL;
