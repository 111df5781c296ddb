import './style.css';
import { mountApp } from './app';

const root = document.getElementById('app');
if (root) mountApp(root);
