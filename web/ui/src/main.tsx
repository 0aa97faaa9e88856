import { render } from 'preact';
import { App } from './app';
import { applyAppearance } from './lib/appearance';
import './styles.css';

applyAppearance();
render(<App />, document.getElementById('app')!);
