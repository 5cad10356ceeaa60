-- A window may name the team's heartbeat checks besides its integrations.
-- A window that names neither holds every opening; one that names either
-- holds only openings from what it names.
ALTER TABLE maintenance_windows ADD COLUMN check_ids jsonb;
