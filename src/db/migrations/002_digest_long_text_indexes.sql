-- Group keys, fingerprints, alert names and incident signatures come from the
-- senders' routes and labels and may be longer than a B-tree entry can hold
-- (about 2,700 bytes). Their indexes hold the text's md5 digest instead, under
-- the same names. The unique ones still refuse two rows with equal texts
-- (equal texts have equal digests); ON CONFLICT targets name the digest
-- expression. Readers match on the digest and the text together, so that the
-- index serves them and only equal texts match.

DROP INDEX alerts_team_fingerprint_idx;
CREATE UNIQUE INDEX alerts_team_fingerprint_idx ON alerts USING btree (team_id, md5(fingerprint));

DROP INDEX alerts_name_idx;
CREATE INDEX alerts_name_idx ON alerts USING btree (md5(name));

DROP INDEX incidents_open_group_key_idx;
CREATE UNIQUE INDEX incidents_open_group_key_idx ON incidents USING btree (team_id, md5(group_key))
    WHERE resolved_at IS NULL;

DROP INDEX incidents_signature_idx;
CREATE INDEX incidents_signature_idx ON incidents USING btree (team_id, md5(signature), triggered_at DESC);
