// Run in the media probe's page: fetch()es the file named by __BENCH_PATH__ through its media
// address in 4 MiB ranges, twice, and logs the faster pass.
(async () => {
  const log = (v) => vorn.invoke('page_log', { level: 'bench', text: JSON.stringify(v) });
  try {
    const path = __BENCH_PATH__;
    const url = await vorn.invoke('media_url', { path });
    const size = await vorn.invoke('file_size', { path });
    const piece = 4 * 1024 * 1024;
    let best = Infinity;
    for (let pass = 0; pass < 2; pass++) {
      const start = performance.now();
      let total = 0;
      for (let offset = 0; offset < size; offset += piece) {
        const last = Math.min(offset + piece, size) - 1;
        const response = await fetch(url, { headers: { Range: `bytes=${offset}-${last}` } });
        if (response.status !== 206) throw new Error('status ' + response.status + ' at ' + offset);
        total += (await response.arrayBuffer()).byteLength;
      }
      if (total !== size) throw new Error('read ' + total + ' of ' + size);
      best = Math.min(best, performance.now() - start);
    }
    await log({ bytes: size, ms: best });
  } catch (e) {
    await log({ fail: String(e) });
  }
})();
