-- An account made by single sign-on from an address the identity provider
-- did not vouch for shows that address but does not own it: it is not
-- matched when another identity signs in, and a verified owner of the
-- address gets an account of their own beside it. Every other account owns
-- its address, uniquely, as before.
ALTER TABLE users ADD COLUMN email_verified boolean DEFAULT true NOT NULL;
ALTER TABLE users DROP CONSTRAINT users_email_key;
CREATE UNIQUE INDEX users_email_key ON users USING btree (email) WHERE email_verified;

-- A sign-in started from the account page links the identity to the
-- account of the session that started it; it goes with that session.
ALTER TABLE oidc_logins ADD COLUMN link_session_id bigint;
ALTER TABLE ONLY oidc_logins ADD CONSTRAINT oidc_logins_link_session_id_fkey
    FOREIGN KEY (link_session_id) REFERENCES sessions(id) ON DELETE CASCADE;
