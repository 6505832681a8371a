// Every end-to-end test file runs inside a private network namespace that
// holds only loopback, so that nothing the agent, the development server or
// the browser does can leave the machine, and so that several files can run
// at once (the agent's single-instance lock and its local API live in the
// namespace).
//
// enterPrivateNetwork() re-executes the current test file under
// `unshare -n` (as root) or `unshare -rn` (as a user with user namespaces),
// with loopback brought up, and ends this process with the child's status.
// The child inherits stdout, so node's test runner reads its report as if it
// came from this process. Inside the namespace (or when neither variant works)
// it returns, and netnsStatus() tells which.
import { spawnSync } from 'node:child_process';

const ENV = 'ORV_E2E_NETNS';

function works(flag) {
  const r = spawnSync('unshare', [flag, '--', 'sh', '-c', 'ip link set lo up'], { stdio: 'ignore', timeout: 10000 });
  return r.status === 0;
}

export function enterPrivateNetwork() {
  if (process.env[ENV]) return;
  const flags = process.getuid && process.getuid() === 0 ? ['-n', '-rn'] : ['-rn', '-n'];
  const flag = flags.find(works);
  if (!flag) {
    process.env[ENV] = 'none';
    return;
  }
  const args = [flag, '--', 'sh', '-c', 'ip link set lo up && exec "$0" "$@"',
    process.execPath, ...process.execArgv, ...process.argv.slice(1)];
  const r = spawnSync('unshare', args, { stdio: 'inherit', env: { ...process.env, [ENV]: flag } });
  if (r.error) {
    process.stderr.write(`e2e: could not re-run under unshare: ${r.error.message}\n`);
    process.exit(1);
  }
  process.exit(r.status ?? 1);
}

// '-n' / '-rn' inside a namespace, 'none' when none could be made.
export function netnsStatus() {
  return process.env[ENV] || '';
}
