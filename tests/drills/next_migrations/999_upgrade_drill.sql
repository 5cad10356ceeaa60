-- The migration of the next release in the upgrade drill (drills.Upgrade):
-- a column added the way a migration must add one while processes of the
-- release before still serve. Nullable and without a default, so that it
-- changes only the catalogue (no table rewrite) and the older processes'
-- writes stay valid; a short lock wait, so that a long transaction makes the
-- start fail and retry instead of queueing every query behind it.
SET LOCAL lock_timeout = '5s';
ALTER TABLE incidents ADD COLUMN handover_note text;
