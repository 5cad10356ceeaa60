// Placeholder console: shows which server version answers.
const main = document.getElementById("app");

fetch("/api/version")
  .then((res) => (res.ok ? res.json() : null))
  .then((body) => {
    if (!body || typeof body.version !== "string") return;
    const p = document.createElement("p");
    p.className = "version";
    p.textContent = `Server ${body.version}`;
    main.append(p);
  })
  .catch(() => {});
